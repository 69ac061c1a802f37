// The windowing runtime: the main window from its definition, the loop, and
// the way out.
#include <unistd.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/dirs.hpp"
#include "sys/fatal.hpp"
#include "sys/proc.hpp"
#include "shell/origin.hpp"
#include "shell/shell.hpp"
#include "shell_state.hpp"
#include "store/store_file.hpp"
#ifdef QUARNEL_AUTOMATION
#include "updater/http.hpp"
#endif

namespace quarnel::shell {

namespace {

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  // Kept for a later start_dragging; the page still gets the press.
  auto& shell = state();
  if (shell.last_press != nullptr) gdk_event_free(shell.last_press);
  shell.last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

gboolean on_view_close(WebKitWebView*, gpointer) {
  if (state().window != nullptr) gtk_widget_destroy(state().window);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer) {
  auto& shell = state();
  shell.window = nullptr;
  shell.view = nullptr;
  gtk_main_quit();
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // the launcher has one window
}

// WebKit's DMA-BUF renderer paints nothing on a display without a GPU render
// node (virtual machines, Xvfb); its shared-memory path works everywhere.
void prefer_shared_memory_rendering_without_gpu() {
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  bool render_node = false;
  if (dri != nullptr) {
    while (const char* name = g_dir_read_name(dri)) {
      std::string path = std::string("/dev/dri/") + name;
      if (g_str_has_prefix(name, "renderD") && ::access(path.c_str(), R_OK | W_OK) == 0) {
        render_node = true;
      }
    }
    g_dir_close(dri);
  }
  if (!render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

bool automation_requested() {
#ifdef QUARNEL_AUTOMATION
  // Test builds only: WebKit's WebDriver starts the program with this flag.
  for (const auto& arg : sys::self_arguments()) {
    if (arg == "--automation") return true;
  }
#endif
  return false;
}

void create_main_window(const AppContext& context) {
  auto& shell = state();
  const auto& definition = context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), definition.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), definition.width, definition.height);
  gtk_widget_set_size_request(window, definition.width, definition.height);
  gtk_window_set_resizable(GTK_WINDOW(window), definition.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), definition.decorated ? TRUE : FALSE);
  if (definition.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (definition.transparent) {
    // Only what the page paints shows; needs a compositor to be seen.
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

  WebKitWebView* view = create_web_view(context);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  shell.window = window;
  shell.view = view;
  std::string start = std::string(kOrigin) + "/" + definition.content;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

std::shared_ptr<store::StoreSet> make_store_set(std::string_view identifier) {
  auto stores = std::make_shared<store::StoreSet>();
  auto dir = store::store_dir(config::kBuildPlatform, platform::system_env(), identifier);
  if (dir) stores->dir = *dir;
  stores->schedule = [](std::chrono::milliseconds delay, std::function<void()> job) {
    auto* held = new std::function<void()>(std::move(job));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  stores->log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  return stores;
}

void run_app(const Bridge& bridge, const AppContext& context, std::function<void()> at_exit) {
  auto& shell = state();
  shell.bridge = &bridge;
  shell.context = &context;
  shell.automation = automation_requested();
#ifdef QUARNEL_AUTOMATION
  // A WebDriver-driven test build trusts the test's own certificate
  // authority, so the self-update can be tried against a local HTTPS server.
  if (const char* ca = std::getenv("QUARNEL_TEST_CA_BUNDLE"); shell.automation && ca && *ca) {
    updater::set_ca_bundle_for_tests(ca);
  }
#endif
  shell.queue.wake = [](std::function<void()> drain_job) {
    auto* held = new std::function<void()>(std::move(drain_job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  prefer_shared_memory_rendering_without_gpu();
  g_set_prgname("quarnel-launcher");
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("error while running application: failed to initialise GTK (no display?)");
  }
  create_main_window(context);
  gtk_main();
  if (at_exit) at_exit();
  std::fflush(nullptr);
  // Worker threads may still run abandoned tasks; static destructors must
  // not race with them.
  ::_exit(0);
}

}  // namespace quarnel::shell
