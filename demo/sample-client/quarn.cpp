// quarn: the sample game client that the demo and the end-to-end test
// publish. It only shows that it was started: a line on standard output, a
// marker line appended to a log, and, when a display is there, a small
// window for a few seconds.
//
// The marker log is $QUARN_LOG (inherited from whoever started the
// launcher), else ~/quarn-started.log; never a file in the installation,
// which would not be in the manifest.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The release's data file, read from the working directory, which the
// launcher sets to the installation.
std::string release_text() {
  std::ifstream in("data/release.txt");
  std::string line;
  if (!in || !std::getline(in, line)) return "unknown";
  return line;
}

std::string marker_path() {
  if (const char* log = std::getenv("QUARN_LOG"); log && *log) return log;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/quarn-started.log";
}

int show_seconds() {
  const char* text = std::getenv("QUARN_SHOW_SECONDS");
  if (!text || !*text) return 4;
  return std::atoi(text);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string release = release_text();
  char cwd[4096] = "?";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '?', cwd[1] = '\0';

  std::ostringstream line;
  line << "quarn started: release=" << release << " pid=" << getpid() << " cwd=" << cwd;
  std::printf("%s\n", line.str().c_str());
  std::fflush(stdout);
  {
    std::ofstream log(marker_path(), std::ios::app);
    log << line.str() << '\n';
  }

  const int seconds = show_seconds();
  if (seconds <= 0 || !gtk_init_check(&argc, &argv)) return 0;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "quarn");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 160);
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  const std::string markup = "<span size='x-large' weight='bold'>Quarn sample client</span>\n\nrelease " +
                             release + ", started by the Quarnel Launcher";
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add_seconds(
      static_cast<guint>(seconds), [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
