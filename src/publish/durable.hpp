#pragma once
// Putting a written file's bytes, or a folder's entries, on disk, and a
// file in place of another; one form per system.
#include <filesystem>

#include "sys/result.hpp"

namespace quarnel::publish {

[[nodiscard]] Result<void> flush_to_disk(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file there. The error is the system's
// alone; the caller says what was moved.
[[nodiscard]] Result<void> replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quarnel::publish
