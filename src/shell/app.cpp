// The windowing runtime behind shell::Host: the main window from its
// definition, the loop, and the way out of it.
#include <unistd.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "gtk_handles.hpp"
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
  state().last_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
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
  GDirPtr dri(g_dir_open("/dev/dri", 0, nullptr));
  bool render_node = false;
  if (dri) {
    while (const char* name = g_dir_read_name(dri.get())) {
      std::string path = std::string("/dev/dri/") + name;
      if (g_str_has_prefix(name, "renderD") && ::access(path.c_str(), R_OK | W_OK) == 0) {
        render_node = true;
      }
    }
  }
  if (!render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

// The page's script is small and mostly idle, but the JavaScript engine's
// compiler tiers cost its web process about 16 MiB of peak memory, and the
// interpreter alone reaches the first paint as fast. The web process reads
// the setting from the environment it is started with. It is set before GTK
// starts its threads (adding a variable may move the environment while
// another thread reads it), unless the user set it, and removed again once
// the view has started the web process, so the game does not inherit it.
constexpr const char* kJitVariable = "JSC_useJIT";
bool jit_variable_ours = false;

void run_page_scripts_interpreted() {
  jit_variable_ours = g_getenv(kJitVariable) == nullptr;
  if (jit_variable_ours) g_setenv(kJitVariable, "false", TRUE);
}

void keep_interpreter_setting_to_web_process() {
  if (jit_variable_ours) g_unsetenv(kJitVariable);
  jit_variable_ours = false;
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
  keep_interpreter_setting_to_web_process();  // it has been started by now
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

namespace {

class GtkHost final : public Host {
 public:
  explicit GtkHost(const AppContext& context) : context_(context) {}

  void create_window() override { create_main_window(context_); }

  void evaluate_script(const std::string& script) override {
    WebKitWebView* view = state().view;
    if (view == nullptr) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_embedded_uri(uri)) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        kWorld, nullptr, nullptr, nullptr, nullptr);
  }

  void post(std::function<void()> job) override { shell::post(state().queue, std::move(job)); }

  void quit() override {
    // Destroying the window ends the loop through its "destroy" handler.
    post([] {
      if (state().window != nullptr) gtk_widget_destroy(state().window);
      else gtk_main_quit();
    });
  }

  void run() override {
    if (state().window != nullptr) gtk_main();
  }

 private:
  const AppContext& context_;
};

}  // namespace

std::unique_ptr<Host> start_host(const Bridge& bridge, const AppContext& context) {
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
  run_page_scripts_interpreted();
  g_set_prgname("quarnel-launcher");
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("error while running application: failed to initialise GTK (no display?)");
  }
  return std::make_unique<GtkHost>(context);
}

}  // namespace quarnel::shell
