#pragma once
// The key-value store's file: one JSON object per store, written whole.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/config.hpp"
#include "platform/dirs.hpp"
#include "sys/result.hpp"

namespace quarnel::store {

namespace fs = std::filesystem;

// Two-space members, a colon and one space, no newline after the closing
// brace, "{}" when empty.
std::string format_store(const Json& values);

// The values held by the file; a missing, unreadable or malformed file (or one
// that holds anything but an object) gives an empty store.
Json read_store_file(const fs::path& file);

// Replaces the file atomically: a temporary file beside it, then a rename, so
// a crash never leaves half a file. Creates missing parent folders.
[[nodiscard]] Result<void> write_store_file(const fs::path& file, const Json& values);

// The folder holding the stores: the per-user application-data directory in a
// folder named after `identifier` (Linux $XDG_DATA_HOME or ~/.local/share,
// macOS ~/Library/Application Support, Windows %APPDATA%).
std::optional<fs::path> store_dir(config::Platform platform, const platform::Env& env,
                                  std::string_view identifier);

// A store path as the page names it ("settings.json") resolved below `dir`;
// absolute paths and paths leaving `dir` are refused.
[[nodiscard]] Result<fs::path> resolve_store_path(const fs::path& dir, std::string_view path);

}  // namespace quarnel::store
