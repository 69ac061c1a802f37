#pragma once
// Whether an update fits on the installation's file system.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "sync/records.hpp"

namespace quarnel {

// The space a whole-archive run needs on the installation's file system:
// the archive, plus every file the archive writes, less what the files it
// replaces hold now.
std::uint64_t space_needed(const Manifest& manifest, const FileMap& local);

// Free bytes for the file system holding `path`; nothing when unknown. A
// test may replace the query; an empty function restores the real one.
std::optional<std::uint64_t> free_space(const fs::path& path);
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const fs::path&)>;
void set_free_space_for_tests(FreeSpaceQuery query);

}  // namespace quarnel
