#include "game_system.hpp"

namespace quarnel::game {

void ensure_executable(const std::filesystem::path&) {}

// run_and_wait gives the exit code itself here.
bool exited_cleanly(int status) { return status == 0; }

}  // namespace quarnel::game
