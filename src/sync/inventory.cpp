// The local inventory: every regular file below a directory with its MD5.
//
// Files are hashed by streaming them in fixed-size blocks, so the memory
// peak does not grow with the largest file. Given a stat cache, a file it
// vouches for (stat_cache.hpp) is only stat'ed, not read.
//
// Scheduling: the walk runs to completion first; then one hasher per core
// (never more than 50) takes the files one by one, and the results are
// inserted in walk order (so of two files whose keys collide after
// the UTF-8 replacement, the later one in the walk wins). Large
// files are taken first (largest first), the others in walk
// order: MD5 of one file cannot be split, so starting a dominant file at once
// keeps both cores busy until the end instead of leaving it alone at the tail.
#include "sync/inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sys/io.hpp"
#include "sys/md5.hpp"
#include "sys/os_error.hpp"
#include "sys/runtime.hpp"

namespace quarnel {

namespace {

constexpr std::size_t kBlockSize = 256 * 1024;  // fits L2: read, then hash while hot
// Files at least this large are dispatched first, largest first.
constexpr std::uint64_t kLargeFile = 8ull * 1024 * 1024;

std::atomic<std::size_t> g_in_flight{0};
std::atomic<std::size_t> g_peak_in_flight{0};

void note_enter() {
  std::size_t now = g_in_flight.fetch_add(1) + 1;
  std::size_t peak = g_peak_in_flight.load();
  while (now > peak && !g_peak_in_flight.compare_exchange_weak(peak, now)) {
  }
}
void note_leave() { g_in_flight.fetch_sub(1); }

unsigned char* block_buffer() {
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]);
  return buffer.get();
}

// Pre-order walk in the order the system lists each directory. A directory's
// listing is read whole before its subdirectories are entered, so one
// directory handle is open at a time. Entries the system cannot list, stat or
// open are skipped with their content; links are never followed (`dir`
// itself may be one). Listed through the seam relative to `dir`, which on
// Windows also reaches paths longer than MAX_PATH.
template <class Visit>
void walk_below(int root, const fs::path& dir, const std::string& rel, const Visit& visit) {
  auto listing = sys::list_dir(root, rel.empty() ? "." : rel.c_str());
  if (!listing) return;
  for (const auto& entry : *listing) {
    const std::string path = rel.empty() ? entry.name : rel + "/" + entry.name;
    if (entry.type == sys::DirEntry::Type::Dir) {
      walk_below(root, dir, path, visit);
    } else if (entry.type == sys::DirEntry::Type::File) {
      visit(dir / sys::text_path(path));
    }
  }
}

template <class Visit>
void walk(const fs::path& dir, const Visit& visit) {
  auto root = sys::open_fd(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root) return;
  walk_below(root->get(), dir, std::string(), visit);
}

bool directory_readable(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  return !ec;
}

}  // namespace

Result<FileDigest> digest_file(const fs::path& path) {
  auto file = QUARNEL_TRY(sys::open_fd(path, O_RDONLY));
  const int fd = file.get();
  const auto before = sys::stat_at(fd, "", AT_EMPTY_PATH);
  // Reads stop at the size stat'd before: a small file then costs one read,
  // not three (the short read, pread_all's check for more, the empty read
  // at the end). Should the file be longer afterwards, reading goes on to
  // its end; its stats then differ and the digest is not remembered.
  std::uint64_t expected = before ? static_cast<std::uint64_t>(before->st_size) : 0;
#ifdef POSIX_FADV_SEQUENTIAL
  // Read-ahead only pays for files longer than one read.
  if (!before || expected > kBlockSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  Md5 md5;
  unsigned char* buf = block_buffer();
  const std::span<char> block(reinterpret_cast<char*>(buf), kBlockSize);
  std::uint64_t offset = 0;
  std::optional<sys::Stat> after;
  for (bool known_end = before.has_value();;) {
    const std::size_t want =
        known_end && offset < expected ? static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, expected - offset))
                                       : kBlockSize;
    const std::size_t n = want == 0 ? 0 : QUARNEL_TRY(sys::pread_all(fd, block.first(want), offset));
    md5.update(buf, n);
    offset += n;
    if (n == want && (!known_end || offset < expected)) continue;
    if (n < want || !known_end) break;  // the end of the file (pread_all reads short only there)
    // Exactly the size stat'd before: the end, unless the file grew meanwhile.
    if (auto st = sys::stat_at(fd, "", AT_EMPTY_PATH); st && static_cast<std::uint64_t>(st->st_size) == offset) {
      after = *st;
      break;
    }
    known_end = false;
  }
  auto hex = QUARNEL_TRY(md5.finish());
  FileDigest d{std::move(hex), std::nullopt, std::nullopt};
  if (!after) {
    if (auto st = sys::stat_at(fd, "", AT_EMPTY_PATH)) after = *st;
  }
  if (const auto& st = after) {
    d.size = static_cast<std::uint64_t>(st->st_size);
    // A file written to while it was read may have any digest: not one to remember.
    if (before && file_stat(*before) == file_stat(*st)) d.steady = file_stat(*st);
  }
  return d;
}

Result<std::string> hash_file(const fs::path& path) {
  auto d = QUARNEL_TRY(digest_file(path));
  return std::move(d.hex);
}

std::string relative_key(const fs::path& dir, const fs::path& file) {
  auto d = dir.begin(), de = dir.end();
  auto f = file.begin(), fe = file.end();
  auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  bool prefix = true;
  for (;;) {
    skip_empty(d, de);
    skip_empty(f, fe);
    if (d == de) break;
    if (f == fe || *d != *f) {
      prefix = false;
      break;
    }
    ++d;
    ++f;
  }
  std::string raw;
  if (prefix) {
    for (; f != fe; ++f) {
      if (f->empty()) continue;
      if (!raw.empty()) raw += '/';
      raw += f->string();
    }
  } else {
    raw = file.string();
  }
  std::string key = utf8_lossy(raw);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

void walk_regular_files(const fs::path& dir, const std::function<void(const fs::path&)>& visit) {
  if (!directory_readable(dir)) return;
  walk(dir, visit);
}

FileMap read_local_files(const fs::path& dir) { return take_inventory(dir).files; }

Inventory take_inventory(const fs::path& dir, const InventoryOptions& options) {
  Inventory result;
  // Before the first stat: a time can only be trusted if it lies well before
  // every stat taken.
  result.stats.taken_at_ns = now_ns();
  if (!directory_readable(dir)) return result;

  // One record per file, which its hashing job fills in. Paths are kept as
  // plain strings (a std::filesystem::path also holds each component), and
  // in a deque, which grows without the copy and spare half of a vector.
  struct Found {
    fs::path::string_type path;
    std::uint64_t size = 0;
    // Set when the stat cache vouches for the file.
    const std::string* known_hash = nullptr;
    std::string key;   // by the walk for files the cache vouches for, else by the job
    std::string hash;  // filled in by the job
    FileStat stat;     // the cache's, or the job's steady stat
    bool hashed = false;
    bool steady = false;
  };
  std::deque<Found> files;
  walk(dir, [&](const fs::path& path) {
    const auto st = sys::stat_at(AT_FDCWD, sys::path_text(path).c_str(), AT_SYMLINK_NOFOLLOW);
    if (options.cache && st && S_ISREG(st->st_mode)) {
      FileStat now = file_stat(*st);
      std::string key = relative_key(dir, path);
      if (const std::string* known = options.cache->trusted_hash(key, now)) {
        Found& f = files.emplace_back();
        f.path = path.native();
        f.size = now.size;
        f.known_hash = known;
        f.key = std::move(key);
        f.stat = now;
        return;
      }
    }
    Found& f = files.emplace_back();
    f.path = path.native();
    f.size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
  });

  // Dispatch order: large files first (largest first), then walk order.
  std::vector<std::uint32_t> order;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].known_hash) order.push_back(static_cast<std::uint32_t>(i));
  }
  std::stable_partition(order.begin(), order.end(),
                        [&](std::size_t i) { return files[i].size >= kLargeFile; });
  auto large_end = std::find_if(order.begin(), order.end(),
                                [&](std::size_t i) { return files[i].size < kLargeFile; });
  std::stable_sort(order.begin(), large_end,
                   [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });

  // This inventory's hashers: one per core, each taking the next file in
  // dispatch order until none is left, so a file costs no hand-over between
  // threads (a job and a wake-up per file made the threads meet in the
  // kernel several times per small file). A hasher holds one file at a time:
  // never more than kMaxFilesInFlight are open.
  std::atomic<std::size_t> next{0};
  auto hash_files = [&] {
    for (std::size_t k = next.fetch_add(1); k < order.size(); k = next.fetch_add(1)) {
      Found* file = &files[order[k]];
      note_enter();
      try {
        if (auto d = digest_file(file->path)) {
          file->key = relative_key(dir, fs::path(file->path));
          file->size = d->size.value_or(0);
          file->hash = std::move(d->hex);
          file->steady = d->steady.has_value();
          if (d->steady) file->stat = *d->steady;
          file->hashed = true;
        }
      } catch (...) {
        // A file whose hashing failed as a whole is left out.
      }
      note_leave();
    }
  };
  const std::size_t hashers = std::min({runtime::cores(), kMaxFilesInFlight, order.size()});
  {
    // The calling thread is one of them; the pool is joined when it goes.
    runtime::ThreadPool helpers(hashers > 1 ? hashers - 1 : 0, hashers > 1 ? hashers - 1 : 0);
    for (std::size_t n = 1; n < hashers; ++n) {
      try {
        helpers.post(hash_files);
      } catch (...) {
        break;  // fewer threads (out of memory or threads): the rest still get done here
      }
    }
    hash_files();
  }

  // In walk order, so the later of two colliding keys wins.
  for (Found& f : files) {
    if (!f.known_hash && !f.hashed) continue;
    std::string key = std::move(f.key);
    if (options.keep_stats) {
      if (f.known_hash || f.steady) {
        result.stats.files.insert_or_assign(key, f.stat);
      } else {
        result.stats.files.erase(key);
      }
    }
    std::string hash = f.known_hash ? *f.known_hash : std::move(f.hash);
    result.files.insert_or_assign(std::move(key), ManifestEntry{f.size, std::move(hash)});
    f.path = fs::path::string_type();  // give the memory back as the map grows
  }
  return result;
}

namespace inventory_probe {
std::size_t peak_in_flight() { return g_peak_in_flight.load(); }
void reset_peak_in_flight() { g_peak_in_flight.store(g_in_flight.load()); }
}  // namespace inventory_probe

}  // namespace quarnel
