#pragma once
// What the release install forms (tar.gz on Linux and macOS, ZIP on
// Windows) share: entry names, the directories never replaced, and moves.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sys/result.hpp"

namespace quarnel::updater::detail {

namespace fs = std::filesystem;

// The components of an entry name split at any of `separators`, "." and
// empty ones dropped; nullopt when the name is absolute (a leading
// separator, or a drive letter when '\' separates) or climbs with "..".
std::optional<std::vector<std::string>> components(std::string_view name,
                                                   std::string_view separators = "/");

// A directory whose replacement would wipe far more than the launcher.
bool is_system_dir(const fs::path& dir);

// The installation an install replaces, from the configured `root`: made
// absolute and normal; refused when it is missing, has no parent, or is a
// system directory.
Result<fs::path> place_to_replace(const fs::path& root);

// A rename through the system-call seam, its errno as the error code.
std::error_code plain_rename(const fs::path& from, const fs::path& to);

}  // namespace quarnel::updater::detail
