#pragma once
// Installing the full-client archive over the installation directory.
#include <filesystem>
#include <string>
#include <vector>

#include "sync/inventory.hpp"
#include "sync/records.hpp"
#include "sys/events.hpp"
#include "sys/result.hpp"

namespace quarnel {

// The extraction itself, blocking, on the calling thread. With `only`, just
// the entries whose index is set are read and written.
Result<void> extract_zip(const fs::path& archive, const fs::path& dest, const EntrySet* only = nullptr);

// extract_zip on the blocking pool, waited for; "Extraction task failed: {}"
// when the task itself fails.
Result<void> extract_archive(const fs::path& archive, const fs::path& dest, const EntrySet* only = nullptr);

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

// Extracts a verified archive over the installation, deletes it, checks
// every manifest file ("Extraction failed: {}" or the verification summary)
// and, when all is well, removes the temp directory.
Result<void> install_archive(const fs::path& archive, const fs::path& install_dir,
                             const FileMap& files, const fs::path& temp_dir,
                             Inventory* verified = nullptr);

// Installs the entries of `only` from an archive file that may hold nothing
// else (a ranged update): extraction, then the MD5 of every manifest file
// written and the presence of every other one, which the inventory already
// found current. Failure texts as install_archive's; the archive is kept.
Result<void> install_entries(const fs::path& archive, const fs::path& install_dir, const FileMap& files,
                             const EntrySet& only);

// Installs a staged archive: orphans, extraction, verification, one
// "download-complete" event. Consumes the staged update.
DownloadComplete apply_staged_update(const AppHandle& app, StagedUpdate staged,
                                     const fs::path& install_dir, Inventory* verified = nullptr);

}  // namespace quarnel
