#pragma once
// What the shell's GTK parts share. Touched only on the main thread, except
// the queue, which guards itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/bridge.hpp"
#include "gtk_handles.hpp"
#include "shell/context.hpp"
#include "shell/main_queue.hpp"

namespace quarnel::shell {

inline constexpr const char* kWorld = "quarnel";

struct ShellState {
  MainQueue queue;
  const Bridge* bridge = nullptr;
  const AppContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool automation = false;
  // The page's shim said its document is ready; until then events wait here.
  bool page_ready = false;
  std::vector<std::pair<std::string, std::string>> held;  // (DOM event, detail)
  GdkEventPtr last_press;
};

ShellState& state();

// Dispatches a CustomEvent with a JSON-string detail in the page, or holds it
// until the page is ready. Main thread only.
void send_to_page(const std::string& dom_event, const std::string& detail);
void page_became_ready();
void page_reset();

// Creates the web view with the embedded scheme, the shim and the policies.
WebKitWebView* create_web_view(const AppContext& context);

// Window operations for the "window" service. Main thread only.
void window_operation(std::string_view operation, const Json& args, const Responder& respond);

}  // namespace quarnel::shell
