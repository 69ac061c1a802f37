#pragma once
// What lives beside an installation directory, never inside it (everything
// inside that the manifest does not list is deleted): the lock that keeps
// runs of separate processes apart, and the record of the release a run last
// installed in full, with the stat cache of its files (stat_cache.hpp).
//
// For an installation ".../Quarnel/quarn" they are ".../Quarnel/quarn.lock"
// and ".../Quarnel/quarn.installed.json".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync/inventory.hpp"
#include "sync/records.hpp"
#include "sync/stat_cache.hpp"
#include "sys/io.hpp"
#include "sys/mapped_file.hpp"
#include "sys/result.hpp"

namespace quarnel {

fs::path install_lock_path(const fs::path& install_dir);
fs::path install_record_path(const fs::path& install_dir);

// An exclusive advisory lock on the installation's lock file, held until
// dropped. Processes take turns; so do two holders in one process.
class InstallLock {
 public:
  // Waits for the lock; `on_wait` runs once first when another holds it.
  // Fails only when the lock file cannot be opened.
  static Result<InstallLock> acquire(const fs::path& install_dir,
                                     const std::function<void()>& on_wait = {});

 private:
  explicit InstallLock(sys::Fd fd) : fd_(std::move(fd)) {}
  sys::Fd fd_;
};

struct InstallRecord {
  std::uint32_t version = 0;
  // Manifest files that were executable when the release was installed.
  std::vector<std::string> executables;
  // Absent in records written before stats were kept.
  std::optional<StatCache> cache;
  // The digest of the manifest the record was written for, set only when
  // the cache vouches for every file that manifest lists.
  std::string manifest_digest;
};

// Absent record: nullopt. An unreadable or malformed one counts as absent.
std::optional<InstallRecord> read_install_record(const fs::path& install_dir);
// The record's text as it is on disk; empty when it is absent or unreadable.
// The record is only ever replaced by renaming, so the mapping stays whole.
sys::MappedFile map_install_record(const fs::path& install_dir);
// A record's text read; nothing when it is not a record.
std::optional<InstallRecord> parse_install_record(std::string_view text);

// Records `manifest` as installed, noting which of its files are
// executable now and, given the inventory that found it installed (taken
// with keep_stats), the stats of its files. Replaces the record atomically,
// and only when the release, the executables or what the next run could
// trust would change. `previous`, when given, is the record as the caller
// read it under the installation's lock (saves reading it again).
Result<void> write_install_record(const fs::path& install_dir, const Manifest& manifest,
                                  const Inventory* checked = nullptr,
                                  const std::optional<InstallRecord>* previous = nullptr);

// Marks an installation of `manifest` as begun where no record was, before
// its first file lands: a fresh install cut short is still recognised as an
// installation by the next run. The marker vouches for nothing, so it costs
// no look at the files.
Result<void> write_install_marker(const fs::path& install_dir, const Manifest& manifest);

// Drops from `local` every file the record calls executable that has lost
// its owner's executable bit, so the up-to-date check sees it as stale.
void forget_lost_executables(FileMap& local, const fs::path& install_dir,
                             const std::optional<InstallRecord>& record);

}  // namespace quarnel
