#pragma once
// The install stage: extracting the release archive (all of it, or the
// entries a ranged update fetched) over the installation directory and
// verifying every listed file afterwards.
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/inventory.hpp"
#include "sync/plan.hpp"
#include "sync/records.hpp"
#include "sync/stat_cache.hpp"
#include "sys/result.hpp"

namespace quarnel {

// What an extraction wrote, by release path: each regular file's MD5 over
// the bytes written and its stats once complete. A file whose stats are
// still these holds those bytes (as the stat cache reasons), so verifying
// it needs no second read.
struct WrittenFile {
  std::string md5;
  FileStat stat;
};
using WrittenFiles = std::unordered_map<std::string, WrittenFile>;

// The extraction itself, blocking, on the calling thread. With `only`, just
// the entries whose index is set are read and written.
// `written`, when given, receives what it wrote.
[[nodiscard]] Result<void> extract_zip(const fs::path& archive, const fs::path& dest, const EntrySet* only = nullptr,
                                       WrittenFiles* written = nullptr);

// extract_zip on the blocking pool, waited for; "Extraction task failed: {}"
// when the task itself fails.
[[nodiscard]] Result<void> extract_archive(const fs::path& archive, const fs::path& dest,
                                           const EntrySet* only = nullptr, WrittenFiles* written = nullptr);

// Removes every symbolic link below the installation that resolves outside
// it, wherever it came from.
void remove_escaping_links(const fs::path& install_dir);

// One text per manifest file that is missing or differs after extraction.
// `taken`, when given, receives the inventory with its stats, for the
// installation record.
std::vector<std::string> verify_installation(const fs::path& install_dir, const FileMap& files,
                                             Inventory* taken = nullptr);

// "Post-extraction verification failed ({} files): {}" with the first five.
std::string verification_summary(const std::vector<std::string>& problems);

// Extracts `archive` over the installation (only the entries of `ranged`,
// when given) and verifies every file `files` lists. Returns the
// installation's inventory afterwards, with the stats a record keeps. Every
// listed file is looked up without passing a link at any level; a file the
// extraction wrote takes the digest of the bytes written while its stats are
// those it had when complete, any other keeps its digest from `before` while
// its stat is the one `before` took; otherwise it is read again.
// `built`: files written before, outside the archive (from chunks), taken
// as extraction's own. The whole archive is deleted once extracted; a
// ranged one is kept.
// Failures: "Extraction failed: {}" or the verification summary (kind
// InvalidInput).
[[nodiscard]] Result<Inventory> install_from_archive(const fs::path& archive, const fs::path& install_dir,
                                                     const FileMap& files, const Inventory& before,
                                                     const Plan* ranged = nullptr,
                                                     const WrittenFiles* built = nullptr);

}  // namespace quarnel
