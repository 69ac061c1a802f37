// Archive extraction: `extract_zip` and `extract_archive`.
//
// Beyond the safe-name and link-target rules, these hardenings, all invisible
// to well-formed archives:
//  - Nothing is ever written through a symbolic link. Parent directories are
//    created component by component below the destination, and an entry whose
//    parent path meets a link is skipped like one without a safe name; a file
//    replaces a link found at its own path instead of writing through it.
//    Otherwise a link accepted by the lexical rule (for example `b` -> `.`,
//    then `a` -> `b/..`) could carry later entries outside the destination.
//  - A link target is checked lexically, and also resolved
//    through the links already extracted; links that end up pointing outside
//    once the whole archive is written are removed again at the end.
//  - Set-user-ID and set-group-ID bits of recorded modes are not applied.
#include "downloader/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "downloader/os_error.hpp"
#include "lib/runtime.hpp"
#include "zip/zip.hpp"

namespace quarnel {

namespace {

constexpr std::size_t kCopyBuffer = 1024 * 1024;
constexpr std::size_t kMaxLinkTarget = 64 * 1024;
constexpr int kMaxLinkHops = 40;

using Components = std::vector<std::string>;

void split_into(std::string_view text, Components& out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_drive_prefix(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' &&
         ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

// The safe name as normalised components (".", empty parts and "a/.." pairs
// folded away), or nothing when the name is unsafe.
std::optional<Components> safe_components(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  Components raw;
  split_into(name, raw);
  if (!raw.empty() && is_drive_prefix(raw.front())) return std::nullopt;
  Components out;
  for (auto& c : raw) {
    if (c == ".") continue;
    if (c == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string join(const Components& c, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += '/';
    s += c[i];
  }
  return s;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF &&
               cont(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(i + 2)) {
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4 &&
               cont(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(i + 2) &&
               cont(i + 3)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      auto text = os_error_text(err);
      errno = err;
      return fail(std::move(text));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

enum class DirOutcome { Ready, ThroughLink, Failed };

// Writes the chunks of one large file on a helper thread while the next chunk
// is being decompressed. Only the bytes of the current file are in its hands:
// the extractor waits for it (`finish`) before it touches the next entry, so
// the file system sees the entries strictly in archive order.
class ChunkWriter {
 public:
  static constexpr std::size_t kBuffers = 4;

  ChunkWriter() {
    for (auto& b : storage_) {
      b.reset(new char[kCopyBuffer]);
      free_.push_back(b.get());
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~ChunkWriter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
  }

  void begin(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    error_ = 0;
  }
  char* acquire() {
    std::unique_lock lock(mutex_);
    free_cv_.wait(lock, [&] { return !free_.empty(); });
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  void give_back(char* b) {
    std::lock_guard lock(mutex_);
    free_.push_back(b);
  }
  void submit(char* b, std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({b, n});
    }
    work_cv_.notify_one();
  }
  // Waits until every submitted chunk is written; the first write error, or 0.
  int finish() {
    std::unique_lock lock(mutex_);
    free_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    return error_;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [b, n] = queue_.front();
      queue_.pop_front();
      busy_ = true;
      int fd = fd_;
      bool skip = error_ != 0;
      lock.unlock();
      int err = 0;
      if (!skip) {
        if (auto ok = write_all(fd, b, n); !ok) err = errno ? errno : EIO;
      }
      lock.lock();
      if (err && !error_) error_ = err;
      busy_ = false;
      free_.push_back(b);
      free_cv_.notify_all();
    }
  }

  std::unique_ptr<char[]> storage_[kBuffers];
  std::mutex mutex_;
  std::condition_variable work_cv_, free_cv_;
  std::deque<std::pair<char*, std::size_t>> queue_;
  std::vector<char*> free_;
  int fd_ = -1;
  int error_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class Extractor {
 public:
  explicit Extractor(fs::path dest) : dest_(std::move(dest)), buffer_(new char[kCopyBuffer]) {}

  Result<void> run(const zip::Archive& archive) {
    const auto& entries = archive.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto reader = archive.open_entry(i);
      if (!reader) return fail(fmt::format("Zip entry error: {}", reader.error()));
      if (auto ok = extract_entry(*reader); !ok) return ok;
    }
    remove_escaped_links();
    return {};
  }

 private:
  Result<void> extract_entry(zip::EntryReader& reader) {
    const zip::Entry& entry = reader.entry();
    auto comps = safe_components(entry.name);
    if (!comps) return {};
    std::optional<std::uint32_t> mode = entry.unix_mode;

    if (entry.is_directory) {
      std::string error;
      switch (ensure_dirs(*comps, comps->size(), error)) {
        case DirOutcome::Failed: return fail(fmt::format("Failed to create dir: {}", error));
        case DirOutcome::ThroughLink:
        case DirOutcome::Ready: return {};
      }
      return {};
    }
    if (comps->empty()) return {};  // a file named like the destination itself

    std::string error;
    switch (ensure_dirs(*comps, comps->size() - 1, error)) {
      case DirOutcome::Failed: return fail(fmt::format("Failed to create parent dir: {}", error));
      case DirOutcome::ThroughLink: return {};
      case DirOutcome::Ready: break;
    }
    const std::string rel = join(*comps, comps->size());

    if (mode && (*mode & 0170000) == 0120000) return extract_link(reader, *comps, rel);
    return extract_file(reader, rel, mode);
  }

  Result<void> extract_link(zip::EntryReader& reader, const Components& comps,
                            const std::string& rel) {
    std::string target;
    for (;;) {
      auto n = reader.read(buffer_.get(), kCopyBuffer);
      if (!n) return fail(fmt::format("Failed to read symlink target: {}", n.error()));
      if (*n == 0) break;
      if (target.size() + *n > kMaxLinkTarget) {
        return fail(fmt::format("Failed to read symlink target: target is longer than {} bytes",
                                kMaxLinkTarget));
      }
      target.append(buffer_.get(), *n);
    }
    if (!valid_utf8(target)) {
      return fail("Failed to read symlink target: stream did not contain valid UTF-8");
    }
    Components dir(comps.begin(), comps.end() - 1);
    if (!target_inside(dir, target)) return {};

    ::unlinkat(dest_fd_, rel.c_str(), 0);  // whatever is there; failures ignored
    if (::symlinkat(target.c_str(), dest_fd_, rel.c_str()) != 0) {
      return fail(fmt::format("Failed to create symlink: {}", os_error_text(errno)));
    }
    links_.emplace_back(std::move(dir), rel);
    return {};
  }

  Result<void> extract_file(zip::EntryReader& reader, const std::string& rel,
                            std::optional<std::uint32_t> mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::openat(dest_fd_, rel.c_str(), kFlags, 0666);
    if (fd < 0 && errno == ELOOP) {
      // A link sits at this path: replace it rather than write through it.
      ::unlinkat(dest_fd_, rel.c_str(), 0);
      fd = ::openat(dest_fd_, rel.c_str(), kFlags, 0666);
    }
    if (fd < 0) return fail(fmt::format("Failed to create file: {}", os_error_text(errno)));
    Fd file(fd);
    if (reader.entry().uncompressed_size > 2 * kCopyBuffer) {
      if (auto ok = copy_pipelined(reader, fd); !ok) return ok;
    } else {
      if (auto ok = copy_direct(reader, fd); !ok) return ok;
    }
    if (mode) (void)::fchmod(fd, static_cast<mode_t>(*mode & 01777));
    return {};
  }

  Result<void> copy_direct(zip::EntryReader& reader, int fd) {
    for (;;) {
      auto n = reader.read(buffer_.get(), kCopyBuffer);
      if (!n) return fail(fmt::format("Failed to extract file: {}", n.error()));
      if (*n == 0) break;
      if (auto ok = write_all(fd, buffer_.get(), *n); !ok) {
        return fail(fmt::format("Failed to extract file: {}", ok.error()));
      }
    }
    return {};
  }

  Result<void> copy_pipelined(zip::EntryReader& reader, int fd) {
    if (!writer_) writer_ = std::make_unique<ChunkWriter>();
    ChunkWriter& w = *writer_;
    w.begin(fd);
    for (;;) {
      char* b = w.acquire();
      auto n = reader.read(b, kCopyBuffer);
      if (!n || *n == 0) {
        w.give_back(b);
        int err = w.finish();
        if (!n) return fail(fmt::format("Failed to extract file: {}", n.error()));
        if (err) return fail(fmt::format("Failed to extract file: {}", os_error_text(err)));
        return {};
      }
      w.submit(b, *n);
    }
  }

  // Opens (creating when needed) the destination itself.
  bool open_dest(std::string& error) {
    if (dest_fd_ >= 0) return true;
    std::error_code ec;
    fs::create_directories(dest_, ec);
    int fd = ::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error = ec ? os_error_text(ec.value()) : os_error_text(errno);
      return false;
    }
    dest_fd_ = fd;
    dest_holder_.fd = fd;
    return true;
  }

  // Makes the first `count` components real directories below the
  // destination, never passing through a link. Directories known to exist
  // are remembered, so an archive's many entries in one folder cost no system
  // calls for it after the first.
  DirOutcome ensure_dirs(const Components& comps, std::size_t count, std::string& error) {
    if (!open_dest(error)) return DirOutcome::Failed;
    std::string prefix;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) prefix += '/';
      prefix += comps[i];
      if (known_dirs_.contains(prefix)) continue;
      if (::mkdirat(dest_fd_, prefix.c_str(), 0777) != 0) {
        int err = errno;
        struct stat st;
        if (::fstatat(dest_fd_, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          error = os_error_text(err);
          return DirOutcome::Failed;
        }
        if (S_ISLNK(st.st_mode)) return DirOutcome::ThroughLink;
        if (!S_ISDIR(st.st_mode)) {
          error = os_error_text(err);
          return DirOutcome::Failed;
        }
      }
      known_dirs_.insert(prefix);
    }
    return DirOutcome::Ready;
  }

  // Whether `target`, taken relative to the directory `dir` (components below
  // the destination), stays inside the destination: lexically, and once more
  // following the links already present below the destination.
  bool target_inside(const Components& dir, std::string_view target) const {
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) {
      return false;
    }
    Components parts;
    split_into(target, parts);
    std::size_t depth = dir.size();
    for (const auto& c : parts) {
      if (c == ".") continue;
      if (c == "..") {
        if (depth == 0) return false;
        --depth;
      } else {
        ++depth;
      }
    }
    return resolves_inside(dir, parts);
  }

  bool resolves_inside(Components current, const Components& parts) const {
    std::deque<std::string> pending(parts.begin(), parts.end());
    int hops = 0;
    std::vector<char> link(4096);
    while (!pending.empty()) {
      std::string c = std::move(pending.front());
      pending.pop_front();
      if (c == ".") continue;
      if (c == "..") {
        if (current.empty()) return false;
        current.pop_back();
        continue;
      }
      current.push_back(std::move(c));
      std::string rel = join(current, current.size());
      ssize_t n = ::readlinkat(dest_fd_, rel.c_str(), link.data(), link.size());
      if (n < 0) continue;  // not a link, or nothing there yet
      if (++hops > kMaxLinkHops) return false;
      std::string_view text(link.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) == link.size() || text.empty() || text.front() == '/') {
        return false;
      }
      current.pop_back();
      Components more;
      split_into(text, more);
      pending.insert(pending.begin(), more.begin(), more.end());
    }
    return true;
  }

  void remove_escaped_links() {
    for (const auto& [dir, rel] : links_) {
      std::vector<char> buf(kMaxLinkTarget + 1);
      ssize_t n = ::readlinkat(dest_fd_, rel.c_str(), buf.data(), buf.size());
      if (n < 0) continue;  // replaced meanwhile
      std::string_view target(buf.data(), static_cast<std::size_t>(n));
      if (!target_inside(dir, target)) ::unlinkat(dest_fd_, rel.c_str(), 0);
    }
  }

  fs::path dest_;
  std::unique_ptr<char[]> buffer_;
  int dest_fd_ = -1;
  Fd dest_holder_;
  std::unordered_set<std::string> known_dirs_;
  std::vector<std::pair<Components, std::string>> links_;
  std::unique_ptr<ChunkWriter> writer_;  // last member: its thread stops first
};

}  // namespace

Result<void> extract_zip(const fs::path& archive_path, const fs::path& dest) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open zip: {}", os_error_text(errno)));
  auto archive = zip::Archive::from_fd(fd);
  if (!archive) return fail(fmt::format("Invalid zip archive: {}", archive.error()));
  Extractor extractor(dest);
  return extractor.run(*archive);
}

Result<void> extract_archive(const fs::path& archive, const fs::path& dest) {
  try {
    return runtime::spawn_blocking([archive, dest] { return extract_zip(archive, dest); }).get();
  } catch (const std::exception& e) {
    return fail(fmt::format("Extraction task failed: {}", e.what()));
  } catch (...) {
    return fail("Extraction task failed: unknown failure");
  }
}

}  // namespace quarnel
