#pragma once
// The install stage: extracting the release archive (all of it, or the
// entries a ranged update fetched) over the installation directory and
// verifying every listed file afterwards.
#include <filesystem>
#include <string>
#include <vector>

#include "sync/inventory.hpp"
#include "sync/plan.hpp"
#include "sync/records.hpp"
#include "sys/result.hpp"

namespace quarnel {

// The extraction itself, blocking, on the calling thread. With `only`, just
// the entries whose index is set are read and written.
[[nodiscard]] Result<void> extract_zip(const fs::path& archive, const fs::path& dest, const EntrySet* only = nullptr);

// extract_zip on the blocking pool, waited for; "Extraction task failed: {}"
// when the task itself fails.
[[nodiscard]] Result<void> extract_archive(const fs::path& archive, const fs::path& dest,
                                           const EntrySet* only = nullptr);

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
// installation's inventory afterwards, with the stats a record keeps: every
// file the extraction wrote is hashed; any other listed file is looked up
// without passing a link at any level and keeps its digest from `before`
// while its stat is the one `before` took (otherwise it is read again).
// The whole archive is deleted once extracted; a ranged one is kept.
// Failures: "Extraction failed: {}" or the verification summary (kind
// InvalidInput).
[[nodiscard]] Result<Inventory> install_from_archive(const fs::path& archive, const fs::path& install_dir,
                                                     const FileMap& files, const Inventory& before,
                                                     const Plan* ranged = nullptr);

}  // namespace quarnel
