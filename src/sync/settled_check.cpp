#include "sync/settled_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "record_format.hpp"
#include "sync/stat_cache.hpp"
#include "sys/io.hpp"
#include "sys/runtime.hpp"

namespace quarnel {

namespace {

using Listed = record_format::ScannedRow;

// A relative path this check may look up: no empty, "." or ".." component.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Every directory on the way to the listed files is a directory, not a link
// to one: a lookup through a link would find files the full check (which
// never follows links) does not see. The record lists files sorted by path,
// so most files share their directory with the one before.
bool directories_are_real(int root, const std::vector<Listed>& files) {
  std::unordered_set<std::string_view> real;
  std::string_view last;
  std::string buffer;
  for (const auto& f : files) {
    const std::size_t slash = f.path.rfind('/');
    if (slash == std::string_view::npos) continue;
    std::string_view dir = f.path.substr(0, slash);
    if (dir == last) continue;
    // Each new directory: its own lstat, and its parents' unless known.
    for (std::size_t end = 0; end != std::string_view::npos;) {
      end = dir.find('/', end + 1);
      std::string_view prefix = dir.substr(0, end);
      if (real.contains(prefix)) continue;
      buffer.assign(prefix);
      const auto st = sys::stat_at(root, buffer.c_str(), AT_SYMLINK_NOFOLLOW);
      if (!st || !S_ISDIR(st->st_mode)) return false;
      real.insert(prefix);
    }
    last = dir;
  }
  return true;
}

// The listed files in [begin, end) are unchanged and settled.
bool files_unchanged(int root, const Listed* begin, const Listed* end, std::int64_t settled,
                     const std::atomic<bool>& failed) {
  std::string buffer;
  std::size_t checked = 0;
  for (const Listed* f = begin; f != end; ++f) {
    // Another slice's mismatch already decided the answer.
    if ((++checked & 255) == 0 && failed.load(std::memory_order_relaxed)) return false;
    if (f->stat.mtime_ns >= settled || f->stat.ctime_ns >= settled) return false;
    buffer.assign(f->path);
    const auto st = sys::stat_at(root, buffer.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!st || !S_ISREG(st->st_mode) || file_stat(*st) != f->stat) return false;
  }
  return true;
}

}  // namespace

bool record_proves_current(std::string_view record_text, const std::filesystem::path& install_dir,
                           std::string_view manifest_digest) {
  if (record_text.empty() || manifest_digest.empty()) return false;
  // The scanner declines repeated and unsorted rows, so a count that matches
  // the manifest's is that many distinct files.
  auto head = record_format::scan(record_text);
  if (!head || head->manifest != manifest_digest || head->manifest_files != head->files.size() ||
      head->installation != install_key(install_dir)) {
    return false;
  }
  for (const auto& f : head->files) {
    if (!plain_relative(f.path)) return false;
  }
  auto root_fd = sys::open_fd(install_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root_fd) return false;
  const int root = root_fd->get();
  if (!directories_are_real(root, head->files)) return false;
  if (head->files.empty()) return true;  // a release of no files: nothing to look up

  // One metadata call per file is all that is left; the calls are spread
  // over a few threads, since each waits on the kernel's path lookup.
  const std::int64_t settled = head->taken_at_ns - kTimestampSlackNs;
  const std::size_t count = head->files.size();
  std::atomic<bool> failed{false};
  const Listed* data = head->files.data();
  runtime::run_sliced(count, runtime::kLookupsPerThread, [&](std::size_t from, std::size_t to) {
    if (!files_unchanged(root, data + from, data + to, settled, failed)) failed = true;
  });
  return !failed.load();
}

}  // namespace quarnel
