#pragma once
// start_game: the pending-update refusal, the client table lookup and the
// launch of the chosen client.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/config.hpp"
#include "commands/bridge.hpp"
#include "commands/core.hpp"

namespace quarnel::game {

inline constexpr std::string_view kPendingUpdate =
    "PENDING_UPDATE:A new update has been downloaded. Please close any running game sessions to "
    "finish the update before playing.";

// Everything after the pending-update refusal, for any platform's table:
// lookup, the execute bit (where permission bits exist), then an
// application bundle ("*.app") through xattr/codesign/open or the program
// itself with the installation directory as working directory.
[[nodiscard]] Outcome launch_client(std::string_view client_name, config::Platform platform,
                      const std::optional<Json>& clients,
                      const Result<std::filesystem::path>& install_dir);

// The command: refuses while an update is staged (unless the slot's lock is
// busy at that moment), then launches for the build's platform.
[[nodiscard]] Outcome start_game(download::StagedSlot& staged, std::string_view client_name);

std::vector<Command> commands(Core& core);

}  // namespace quarnel::game
