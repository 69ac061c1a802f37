#pragma once
// What the commands share for as long as the process that runs them: the
// pool their tasks run on, the HTTP client and the staged-update slot. Each
// front end creates one at start-up (the window's application, quarnelctl, a
// test) and hands it to the bridge, which passes it on.
#include <mutex>

#include "commands/run_stop.hpp"
#include "commands/run_turn.hpp"
#include "commands/staged.hpp"
#include "net/http_client.hpp"
#include "sys/runtime.hpp"

namespace quarnel {

class Core {
 public:
  Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Created on first use; a client that cannot be created fails every caller
  // with the same text.
  [[nodiscard]] Result<http::Client*> client();
  download::StagedSlot& staged() { return staged_; }
  // Held by each synchronisation and staged install of this process.
  download::RunTurn& turn() { return turn_; }
  // The pause of the synchronisation that holds the turn.
  download::RunStop& run_stop() { return run_stop_; }
  runtime::ThreadPool& tasks() { return tasks_; }

 private:
  std::once_flag client_once_;
  Result<http::OwnedClient> client_;
  download::StagedSlot staged_;
  download::RunTurn turn_;
  download::RunStop run_stop_;
  // Last, so it is joined first, while what its tasks use still exists.
  runtime::ThreadPool tasks_;
};

}  // namespace quarnel
