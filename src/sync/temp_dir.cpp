// Emptying the scratch folder through descriptors: each directory is opened
// with O_NOFOLLOW and its entries are examined and removed relative to it, so
// a link swapped in for a directory mid-way is removed as a link, not walked.
#include "sync/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::vector<std::string> names;
  {
    // fdopendir takes the descriptor it is given; `dir` stays with the caller.
    int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
      ::close(listing);
      return;
    }
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && std::find(keep.begin(), keep.end(), name) == keep.end()) {
        names.push_back(std::move(name));
      }
    }
    ::closedir(d);
  }
  for (const auto& name : names) remove_at(dir, name);
}

// Removes `name` inside `dir`: a directory with its content, anything else
// (a link included) by unlinking it.
void remove_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  sys::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub) empty_dir(sub.get(), {});
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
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
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
    } else if (errno != ENOENT) {
      return os_failure(errno);
    }
    if (::mkdir(temp.c_str(), 0777) == 0) return {};
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
}

void clear_temp_dir(const fs::path& temp, const std::vector<fs::path>& keep) {
  sys::Fd dir(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(temp.c_str());
    return;
  }
  std::vector<std::string> names;
  for (const auto& k : keep) names.push_back(k.filename().string());
  empty_dir(dir.get(), names);
}

void remove_temp_dir(const fs::path& temp) {
  clear_temp_dir(temp, {});
  ::rmdir(temp.c_str());  // the emptied directory; a link or file is gone already
}

}  // namespace quarnel
