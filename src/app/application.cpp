/*
 * Wires the stores, the core and the shell's sinks into one bridge at start, and at exit cancels
 * work, saves and waits briefly.
 */
#include "app/application.hpp"

#include "commands/command_table.hpp"
#include "commands/download.hpp"
#include "shell/identity.hpp"
#include "shell/shell.hpp"
#include "updater/service.hpp"

namespace quarnel::app {

// core_ is declared before bridge_, so it is already built when make_bridge hands it to the
// commands.
Application::Application(shell::AppContext context)
    : stores_(shell::make_store_set(shell::kIdentifier)),
      context_(std::move(context)),
      bridge_(make_bridge(core_, shell::event_sink(), shell::channel_sink())) {
  bridge_.app.stop = stop_.get_token();
  bridge_.services = {
      shell::opener_service(),
      updater::service(),
      store::service(stores_),
      shell::process_service([this] { shut_down(); }),
      shell::dialog_service(),
  };
  for (auto& service : shell::builtin_services()) bridge_.services.push_back(std::move(service));
}

void Application::shut_down() {
  // Must precede the wait, which would otherwise sit out its limit on a run nobody had cancelled.
  stop_.request_stop();
  store::save_all(*stores_);
  (void)download::wait_for_runs(core_, kWindDownLimit);
}

}  // namespace quarnel::app
