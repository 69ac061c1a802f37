#pragma once
// Starting outside programs with the launcher's own standard streams.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sys/result.hpp"

namespace quarnel::game {

// Runs `program` (looked up on PATH when it has no slash) and waits for it;
// returns its wait status, or the system's error when it cannot be started.
[[nodiscard]] Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args);

// Starts `program` without waiting, in `working_dir` when given. A thread
// of its own reaps exactly that child when it ends, so no zombie is left
// and nobody else's wait is disturbed; the child outlives the launcher.
[[nodiscard]] Result<void> start_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& working_dir);

// "exit status: 1" or "signal: 9".
std::string describe_wait_status(int status);

}  // namespace quarnel::game
