#pragma once
// The commands that keep the client installation current: start_download,
// repair_client, apply_update and has_staged_update. The synchronisation
// itself is the sync layer's (sync/run.hpp); these hold the process's run
// turn and the staged-update slot, and map the run's outcome to the
// bridge's answers.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/bridge.hpp"
#include "commands/core.hpp"
#include "sync/records.hpp"

namespace quarnel::download {

// The text a failed outcome is reported with: its errors joined by "; ".
std::string failure_text(const std::vector<std::string>& errors);

// Waits up to `limit` for a running synchronisation (or staged install) of
// `core` to end; true when none is left. Used at exit after the stop was
// requested.
bool wait_for_runs(Core& core, std::chrono::milliseconds limit);

Outcome start_download(const AppHandle& app, Core& core);
Outcome repair_client(const AppHandle& app, Core& core);
Outcome apply_update(const AppHandle& app, Core& core);
bool has_staged_update(Core& core);

// Stops the running synchronisation (start_download or repair_client, whose
// call then fails with "Operation cancelled"), keeping what it received in
// temp/; waits up to `limit` for it to end. False when none was running.
bool pause_download(Core& core, std::chrono::milliseconds limit);

// Below this a limit would starve the stall guard of the HTTP client.
inline constexpr std::uint64_t kMinDownloadLimit = 4096;

// The limit of every transfer of the core's client, running ones too; 0 is none.
[[nodiscard]] Result<void> set_download_limit(Core& core, std::uint64_t bytes_per_second);

std::vector<Command> commands(Core& core);

}  // namespace quarnel::download
