#pragma once
// read_client_files and clean_client: the inventory and the orphan cleanup
// of the installation directory, offered directly on the bridge.
#include <filesystem>
#include <vector>

#include "commands/bridge.hpp"

namespace quarnel::files {

// Relative path to {"hash", "size"}, in ascending path order.
[[nodiscard]] Outcome read_client_files(const Result<std::filesystem::path>& install_dir);

// Deletes every installed file that `manifest` does not list; the deleted
// paths in deletion order. The directory is resolved before the argument
// is looked at.
[[nodiscard]] Outcome clean_client(const Result<std::filesystem::path>& install_dir, const Json& manifest);

std::vector<Command> commands();

}  // namespace quarnel::files
