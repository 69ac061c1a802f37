// Orphan cleanup: removes installed files that the manifest no longer lists.
#include "sync/cleanup.hpp"

#include <fcntl.h>

#include <cerrno>

#include "sync/inventory.hpp"
#include "sys/io.hpp"

namespace quarnel {

namespace {

// unlink(2), not remove(): should the file have been replaced by a directory
// since the walk saw it, the deletion fails instead of removing the directory.
bool delete_file(const fs::path& path) {
  return sys::unlink_at(AT_FDCWD, sys::path_text(path).c_str()).has_value();
}

}  // namespace

std::vector<std::string> clean_orphaned_files(const fs::path& dir, const FileMap& files) {
  std::vector<std::string> deleted;
  walk_regular_files(dir, [&](const fs::path& file) {
    std::string key = relative_key(dir, file);
    if (files.contains(key)) return;
    if (delete_file(file)) deleted.push_back(std::move(key));
  });
  return deleted;
}

}  // namespace quarnel
