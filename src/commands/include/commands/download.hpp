#pragma once
// The commands that keep the client installation current: start_download,
// repair_client, apply_update and has_staged_update.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "sync/records.hpp"
#include "commands/bridge.hpp"
#include "commands/core.hpp"

namespace quarnel::download {

namespace fs = std::filesystem;

// One synchronisation against `base` into `install_dir`: manifest, inventory,
// the running-client check (only when an update is needed), orphans, engine.
// Holds the process-wide run lock and the installation's lock file, so a
// second run, in this process or another, waits for the first and then
// decides afresh. `client_running` is the running-client check. A run that
// ends with the installation current records that beside it.
struct SyncHooks {
  // Runs once when the run has to wait for another process.
  std::function<void()> on_wait;
  // Runs under the locks with the fetched manifest, before anything in the
  // installation changes; a failure ends the run with it. Not called when the
  // installation record proves the installation current (nothing changes,
  // and the manifest is not read into a map).
  std::function<Result<void>(const Manifest&)> before_changes;
  // A stop request ends the run's transfers and its attempts.
  std::stop_token stop;
  // Always the whole archive, never only the entries that changed.
  bool whole_archive = false;
  // Told which way each transfer went (see PathNote).
  std::function<void(const std::string&)> note;
  // Read every file, trusting no stat the installation record remembers.
  bool full_hash = false;
};
Result<DownloadOutcome> synchronise(const AppHandle& app, http::Client& client, const std::string& base,
                                    const fs::path& install_dir, const std::function<bool()>& client_running,
                                    const SyncHooks& hooks = {});

// The text a failed outcome is reported with: its errors joined by "; ".
std::string failure_text(const std::vector<std::string>& errors);

// Waits up to `limit` for a running synchronisation (or staged install) to
// end; true when none is left. Used at exit after the stop was requested.
bool wait_for_runs(std::chrono::milliseconds limit);

Outcome start_download(const AppHandle& app, Core& core);
Outcome repair_client(const AppHandle& app, Core& core);
Outcome apply_update(const AppHandle& app, Core& core);
bool has_staged_update(Core& core);

std::vector<Command> commands(Core& core);

}  // namespace quarnel::download
