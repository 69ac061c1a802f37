// Emptying the scratch folder through descriptors: each directory is opened
// with O_NOFOLLOW and its entries are examined and removed relative to it, so
// a link swapped in for a directory mid-way is removed as a link, not walked.
#include "sync/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "sys/io.hpp"
#include "sys/os_error.hpp"

namespace quarnel {

namespace {

void remove_at(int dir, const std::string& name);

// Removes every entry of the open directory `dir` not named in `keep`.
void empty_dir(int dir, const std::vector<std::string>& keep) {
  auto listing = sys::list_dir(dir, ".");
  if (!listing) return;
  for (const auto& entry : *listing) {
    if (std::find(keep.begin(), keep.end(), entry.name) == keep.end()) remove_at(dir, entry.name);
  }
}

// Removes `name` inside `dir`: a directory with its content, anything else
// (a link included) by unlinking it.
void remove_at(int dir, const std::string& name) {
  auto st = sys::stat_at(dir, name.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st) return;
  if (!S_ISDIR(st->st_mode)) {
    (void)sys::unlink_at(dir, name.c_str());
    return;
  }
  if (auto sub = sys::open_at(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) empty_dir(sub->get(), {});
  (void)sys::unlink_at(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Result<void> prepare_temp_dir(const fs::path& temp) {
  if (temp.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(temp.parent_path(), ec);
    if (ec) return os_failure(ec.value());
  }
  // A few rounds: another process may make or replace it meanwhile.
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    const auto status = fs::symlink_status(temp, ec);
    if (fs::is_directory(status)) return {};
    if (fs::exists(status)) {
      // A file or a link: replaced, never followed.
      if (!fs::remove(temp, ec) && ec && ec != std::errc::no_such_file_or_directory) return os_failure(ec);
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      return os_failure(ec);
    }
    if (fs::create_directory(temp, ec)) return {};
    if (ec && ec != std::errc::file_exists) return os_failure(ec);
  }
  return os_failure(EEXIST);
}

void clear_temp_dir(const fs::path& temp, const std::vector<fs::path>& keep) {
  auto dir = sys::open_fd(temp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    std::error_code ec;
    if (auto status = fs::symlink_status(temp, ec); fs::exists(status) && !fs::is_directory(status)) {
      fs::remove(temp, ec);
    }
    return;
  }
  std::vector<std::string> names;
  for (const auto& k : keep) names.push_back(k.filename().string());
  empty_dir(dir->get(), names);
}

void remove_temp_dir(const fs::path& temp) {
  clear_temp_dir(temp, {});
  // The emptied directory; a link or file is gone already.
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(temp, ec))) fs::remove(temp, ec);
}

}  // namespace quarnel
