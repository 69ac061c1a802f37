#pragma once
// The native shell: one window hosting a web view that shows the embedded
// page. No GTK types here, so start-up code stays plain.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/bridge.hpp"
#include "shell/context.hpp"
#include "store/store_set.hpp"

namespace quarnel::shell {

// The window system as start-up code sees it; the GTK files implement it.
class Host {
 public:
  virtual ~Host() = default;
  // Creates the main window from the context's definition and loads the page.
  virtual void create_window() = 0;
  // Runs `script` in the page when it shows the embedded origin. Main thread.
  virtual void evaluate_script(const std::string& script) = 0;
  // Runs `job` on the main thread, after the jobs posted before it. Any thread.
  virtual void post(std::function<void()> job) = 0;
  // Ends the loop, closing the window if it is still open.
  virtual void quit() = 0;
  // Runs the loop until the window has closed or quit() was called.
  virtual void run() = 0;
};

// Starts the windowing runtime for `bridge` and `context`, which must outlive
// the host. Ends the process with status 101 when there is no display.
std::unique_ptr<Host> start_host(const Bridge& bridge, const AppContext& context);

// Delivers events and streamed messages to the page on the main thread, in
// the order they were sent; held back until the page's document is ready.
EventSink event_sink();
ChannelSink channel_sink();

// The stores of this application, saved on the main loop after 100 ms.
std::shared_ptr<store::StoreSet> make_store_set(std::string_view identifier);

// Platform services, in the order they are registered.
Service opener_service();
Service process_service(std::function<void()> before_exit);
Service dialog_service();
// The shell's own services: window, webview, event and app.
std::vector<Service> builtin_services();

}  // namespace quarnel::shell
