#include "sync/settled_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "sync/stat_cache.hpp"
#include "sys/io.hpp"

namespace quarnel {

namespace {

struct Listed {
  std::string_view path;
  FileStat stat;
};

struct RecordHead {
  std::string_view installation;
  std::string_view manifest;
  std::optional<std::uint64_t> manifest_files;
  std::optional<std::int64_t> taken_at;
  std::vector<Listed> files;
};

// A reader for the record as write_install_record lays it out, tens of times
// faster than a general JSON reader. It gives up (nothing) on anything it
// does not expect, an escaped string included, and the caller falls back.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<RecordHead> record() {
    RecordHead head;
    if (!take('{')) return std::nullopt;
    if (take('}')) return finish(head);
    do {
      auto key = string();
      if (!key || !take(':')) return std::nullopt;
      bool ok = true;
      if (*key == "installation") {
        auto v = string();
        ok = v.has_value();
        if (ok) head.installation = *v;
      } else if (*key == "manifest") {
        auto v = string();
        ok = v.has_value();
        if (ok) head.manifest = *v;
      } else if (*key == "manifest_files") {
        head.manifest_files = number<std::uint64_t>();
        ok = head.manifest_files.has_value();
      } else if (*key == "stats_taken_at") {
        head.taken_at = number<std::int64_t>();
        ok = head.taken_at.has_value();
      } else if (*key == "version") {
        ok = number<std::uint64_t>().has_value();
      } else if (*key == "executables") {
        ok = strings();
      } else if (*key == "files") {
        ok = files(head.files);
      } else {
        return std::nullopt;
      }
      if (!ok) return std::nullopt;
    } while (take(','));
    if (!take('}')) return std::nullopt;
    return finish(head);
  }

 private:
  std::optional<RecordHead> finish(RecordHead& head) {
    skip_space();
    if (p_ != end_) return std::nullopt;
    return std::move(head);
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return std::nullopt;
      ++p_;
    }
    if (p_ == end_) return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(p_++ - start));
  }
  template <class T>
  std::optional<T> number() {
    skip_space();
    T value{};
    auto [next, ec] = std::from_chars(p_, end_, value);
    if (ec != std::errc() || next == p_) return std::nullopt;
    p_ = next;
    return value;
  }
  bool strings() {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!string()) return false;
    } while (take(','));
    return take(']');
  }
  // [path, md5, size, mtime, ctime, device, inode, mode], ...
  bool files(std::vector<Listed>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      Listed f;
      auto path = take('[') ? string() : std::nullopt;
      if (!path || !take(',') || !string() || !take(',')) return false;
      f.path = *path;
      auto size = number<std::uint64_t>();
      auto mtime = take(',') ? number<std::int64_t>() : std::nullopt;
      auto ctime = take(',') ? number<std::int64_t>() : std::nullopt;
      auto device = take(',') ? number<std::uint64_t>() : std::nullopt;
      auto inode = take(',') ? number<std::uint64_t>() : std::nullopt;
      auto mode = take(',') ? number<std::uint32_t>() : std::nullopt;
      if (!size || !mtime || !ctime || !device || !inode || !mode || !take(']')) return false;
      f.stat = FileStat{*device, *inode, *size, *mtime, *ctime, *mode};
      out.push_back(f);
    } while (take(','));
    return take(']');
  }

  const char* p_;
  const char* end_;
};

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
      struct stat st;
      if (::fstatat(root, buffer.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
      }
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
    struct stat st;
    if (::fstatat(root, buffer.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    if (file_stat(st) != f->stat) return false;
  }
  return true;
}

}  // namespace

bool record_proves_current(std::string_view record_text, const std::filesystem::path& install_dir,
                           std::string_view manifest_digest) {
  if (record_text.empty() || manifest_digest.empty()) return false;
  auto head = Scanner(record_text).record();
  if (!head || head->manifest != manifest_digest || !head->taken_at ||
      head->manifest_files != head->files.size() || head->installation != install_key(install_dir)) {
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
  const std::int64_t settled = *head->taken_at - kTimestampSlackNs;
  const std::size_t count = head->files.size();
  // No thread for fewer than 2,048 files: starting one costs more than the
  // lookups it would take over.
  const std::size_t threads = std::clamp<std::size_t>(std::min(std::thread::hardware_concurrency(), 8u), 1,
                                                      std::max<std::size_t>(1, count / 2048));
  const std::size_t slice = std::min<std::size_t>((count + threads - 1) / threads, count);
  std::atomic<bool> failed{false};
  const Listed* data = head->files.data();
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      const std::size_t from = std::min(count, t * slice), to = std::min(count, from + slice);
      helpers.emplace_back([&, from, to] {
        if (!files_unchanged(root, data + from, data + to, settled, failed)) failed = true;
      });
    }
    if (!files_unchanged(root, data, data + std::min(slice, count), settled, failed)) failed = true;
  }
  return !failed.load();
}

}  // namespace quarnel
