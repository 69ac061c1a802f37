#pragma once
// Digests remembered from an earlier run, keyed by file metadata, so an
// unchanged installation is checked without reading its files.
//
// A remembered digest stands for a file only while its device, inode, size,
// modification time and change time all equal what was recorded, and both
// times lie more than kTimestampSlack before the moment those stats were
// taken. A write(), truncate or replacement moves the change time, which no
// program can set back; the slack covers file systems whose timestamps are
// coarse, where a write in the same tick as the recorded stat would leave the
// times as they were. A store through a shared writable mapping is the
// exception: after the page's first dirtying, further stores move no time
// until the page is written back, so such a change can go unnoticed until
// then (repair_client hashes everything).
//
// A digest describes content, not a release: a cache stays usable when a new
// release is compared, but never for another installation.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "sync/records.hpp"
#include "sys/io.hpp"

namespace quarnel {

inline constexpr std::int64_t kTimestampSlackNs = 2'000'000'000;

struct FileStat {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint32_t mode = 0;  // type and permission bits
  bool operator==(const FileStat&) const = default;
};

// On Windows device and inode are the volume's serial number and the file
// index, and the change time is NTFS's (docs/windows.md).
FileStat file_stat(const sys::Stat& st);

// Wall-clock time in the file system's timestamps' terms.
std::int64_t now_ns();
// A test may move the clock (to see files as settled without waiting); an
// empty function restores the real one.
void set_clock_for_tests(std::function<std::int64_t()> clock);

struct KnownFile {
  FileStat stat;
  std::string hash;
  bool operator==(const KnownFile&) const = default;
};

struct StatCache {
  std::string installation;  // install_key() of the directory it describes
  std::uint32_t version = 0;  // the release whose files were checked
  std::int64_t taken_at_ns = 0;  // clock before the first stat was taken
  std::unordered_map<std::string, KnownFile> files;

  // The remembered digest of `key` when `now` proves it unchanged.
  const std::string* trusted_hash(const std::string& key, const FileStat& now) const;
  bool trusts(const KnownFile& known) const;
};

// The stats a hashing pass took: for every file whose metadata stayed the
// same while it was read (or that the cache vouched for).
struct StatSnapshot {
  std::int64_t taken_at_ns = 0;
  std::unordered_map<std::string, FileStat> files;
};

// How a record names the installation it describes: the absolute
// normal_install_dir (records.hpp).
std::string install_key(const fs::path& install_dir);

// `cache` when it describes `install_dir` (whichever release it was taken
// for) and remembers anything, else nullptr.
const StatCache* usable_cache(const std::optional<StatCache>& cache, const fs::path& install_dir);

// What the next run may trust: every file of `manifest_files` that `local`
// hashed to the manifest's digest and whose stat held still. A wrong file is
// never remembered, so it stays wrong until it is fixed.
StatCache cache_from(const fs::path& install_dir, std::uint32_t version,
                     const FileMap& manifest_files, const FileMap& local,
                     const StatSnapshot& snapshot);

// True when writing `next` would let the next run trust nothing more than
// `previous` already does.
bool cache_unchanged(const std::optional<StatCache>& previous, const StatCache& next);

}  // namespace quarnel
