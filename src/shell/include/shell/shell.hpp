#pragma once
// The native shell: one GTK window hosting a WebKit view that shows the
// embedded page. No GTK types here, so start-up code stays plain.
#include <functional>
#include <memory>
#include <vector>

#include "commands/bridge.hpp"
#include "shell/context.hpp"
#include "store/store_set.hpp"

namespace quarnel::shell {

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

// Creates the windowing runtime and the main window, loads the page and runs
// the loop. When the window has closed, runs `at_exit` and exits with 0.
// Fails (status 101) when the runtime or the window cannot be created.
[[noreturn]] void run_app(const Bridge& bridge, const AppContext& context,
                          std::function<void()> at_exit);

}  // namespace quarnel::shell
