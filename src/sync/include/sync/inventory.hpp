#pragma once
// The local inventory: every regular file below a directory with its MD5.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sync/records.hpp"
#include "sync/stat_cache.hpp"
#include "sys/result.hpp"
#include "sys/utf8.hpp"

namespace quarnel {

// MD5 of a file's whole content as 32 lowercase hex digits, or the I/O error.
Result<std::string> hash_file(const fs::path& path);

struct FileDigest {
  std::string hex;
  std::optional<std::uint64_t> size;  // from the open file's metadata
  // The open file's stat, when it was the same before and after reading.
  std::optional<FileStat> steady;
};
// hash_file, with the stat a stat cache may remember the digest by.
Result<FileDigest> digest_file(const fs::path& path);

// The inventory key of `file` below `dir`: prefix removed, invalid UTF-8
// replaced by U+FFFD, backslashes turned into "/".
std::string relative_key(const fs::path& dir, const fs::path& file);

// Walks `dir` without following symbolic links and calls `visit` for every
// regular file, in the order the system lists them. Unreadable entries are
// skipped; a missing directory visits nothing.
void walk_regular_files(const fs::path& dir, const std::function<void(const fs::path&)>& visit);

// Never fails: unreadable files are left out, a missing directory gives an
// empty map. At most 50 files are hashed at once.
FileMap read_local_files(const fs::path& dir);

struct InventoryOptions {
  // Files it vouches for are not read; see stat_cache.hpp.
  const StatCache* cache = nullptr;
  // Collect the stats a stat cache is built from.
  bool keep_stats = false;
};

struct Inventory {
  FileMap files;
  StatSnapshot stats;  // empty unless asked for
};

// read_local_files, optionally trusting a stat cache and keeping stats.
// With a cache the result equals a full hash as long as contents change only
// through the file system.
Inventory take_inventory(const fs::path& dir, const InventoryOptions& options = {});

// At most this many files are being hashed at once within one
// read_local_files call.
inline constexpr std::size_t kMaxFilesInFlight = 50;

// Test seam: the most files being hashed at the same moment,
// process-wide, since the last reset.
namespace inventory_probe {
std::size_t peak_in_flight();
void reset_peak_in_flight();
}  // namespace inventory_probe

}  // namespace quarnel
