#include "app/run.hpp"

#include <memory>
#include <optional>

#include <fmt/core.h>

#include "platform/config.hpp"
#include "commands/command_table.hpp"
#include "sys/fatal.hpp"
#include "shell/context.hpp"
#include "shell/identity.hpp"
#include "shell/shell.hpp"
#include "store/store_set.hpp"
#include "updater/service.hpp"

namespace quarnel {

void run() {
  // The configuration comes first, before any window or worker thread exists.
  config::init_config();

  Bridge bridge = make_bridge(shell::event_sink(), shell::channel_sink());
  auto stores = shell::make_store_set(shell::kIdentifier);
  auto save_stores = [stores] { store::save_all(*stores); };
  bridge.services = {
      shell::opener_service(),
      updater::service(),
      store::service(stores),
      shell::process_service(save_stores),
      shell::dialog_service(),
  };
  for (auto& service : shell::builtin_services()) bridge.services.push_back(std::move(service));

  std::optional<Result<shell::AppContext>> context;
  auto started = shell::run_on_startup_thread(
      [&context] { context = shell::build_context(shell::embedded_assets()); });
  if (!started) fatal(started.error().text);
  if (!context || !*context) {
    fatal(fmt::format("failed to build the generated application context: {}",
                      context ? context->error().text : "no result"));
  }
  static const shell::AppContext app = std::move(**context);
  static const Bridge installed = std::move(bridge);
  shell::run_app(installed, app, save_stores);
}

}  // namespace quarnel
