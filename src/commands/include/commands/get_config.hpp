#pragma once
// `get_config`: a key of the compiled-in configuration for the build's platform.
#include <string_view>
#include <vector>

#include "commands/bridge.hpp"

namespace quarnel::config {

// The `get_config` command's work, answered from the build's platform.
[[nodiscard]] Outcome get_config(std::string_view key);

std::vector<Command> commands();

}  // namespace quarnel::config
