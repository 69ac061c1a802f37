#pragma once
// What starting the game needs from the system, one form per platform.
#include <filesystem>

namespace quarnel::game {

// A client shipped without execute bits could not be started at all; gives
// it them (Windows has none to give).
void ensure_executable(const std::filesystem::path& path);

// Whether a status from run_and_wait says the program ran and exited with 0.
bool exited_cleanly(int status);

}  // namespace quarnel::game
