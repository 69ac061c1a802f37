#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "sync/records.hpp"

namespace quarnel {

// Deletes every regular file below `dir` whose key is not in `files`;
// returns the keys actually deleted, in deletion order. Never deletes a
// directory or a symbolic link; never fails.
std::vector<std::string> clean_orphaned_files(const fs::path& dir, const FileMap& files);

}  // namespace quarnel
