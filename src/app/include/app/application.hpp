#pragma once
// The running application's process-wide state, created once by run(): the
// stop source that closing the window requests, the stores, the commands'
// core (task pool, HTTP client, staged-update slot), the bridge with its
// commands and services, and the application context.
#include <chrono>
#include <memory>
#include <stop_token>

#include "commands/bridge.hpp"
#include "commands/core.hpp"
#include "shell/context.hpp"
#include "store/store_set.hpp"

namespace quarnel::app {

// How long the exit waits for a cancelled synchronisation to let go of its
// locks and files; the window is already gone, so it is never longer.
inline constexpr std::chrono::milliseconds kWindDownLimit{400};

class Application {
 public:
  // Services hold the application (process control saves the stores), so it
  // never moves.
  explicit Application(shell::AppContext context);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const Bridge& bridge() const { return bridge_; }
  const shell::AppContext& context() const { return context_; }
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Asks running work to stop, saves the stores with pending changes and
  // waits up to kWindDownLimit for a synchronisation to end.
  void shut_down();

 private:
  std::stop_source stop_;
  std::shared_ptr<store::StoreSet> stores_;
  shell::AppContext context_;
  Core core_;
  Bridge bridge_;
};

}  // namespace quarnel::app
