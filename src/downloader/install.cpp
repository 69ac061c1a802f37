// Post-extraction verification and the staged install.
#include "downloader/install.hpp"

#include <fmt/core.h>

#include <utility>

#include "downloader/cleanup.hpp"
#include "downloader/inventory.hpp"

namespace quarnel {

// Walks the manifest rather than the disk, so local files it does not name are never reported. An
// empty result means each listed path exists with the expected hash.
std::vector<std::string> verify_installation(const fs::path& install_dir, const FileMap& files) {
  std::vector<std::string> problems;
  FileMap local = read_local_files(install_dir);
  for (const auto& [path, expected] : files) {
    auto it = local.find(path);
    if (it == local.end()) {
      // The hashes are compared as they stand, so both sides must use the same spelling, letter
      // case included.
      problems.push_back(fmt::format("{}: missing after extraction", path));
    } else if (it->second.hash != expected.hash) {
      problems.push_back(fmt::format("{}: expected {}, got {}", path, expected.hash, it->second.hash));
    }
  }
  return problems;
}

std::string verification_summary(const std::vector<std::string>& problems) {
  std::string quoted;
  // Quotes at most five problems while the count stays complete: seven problems read "(7 files)"
  // followed by the first five.
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) {
    if (i) quoted += "; ";
    quoted += problems[i];
  }
  return fmt::format("Post-extraction verification failed ({} files): {}", problems.size(), quoted);
}

DownloadComplete apply_staged_update(const AppHandle& app, StagedUpdate staged,
                                     const fs::path& install_dir) {
  StagedUpdate consumed = std::move(staged);
  DownloadComplete record;
  (void)clean_orphaned_files(install_dir, consumed.manifest.files);
  if (auto extracted = extract_archive(consumed.archive_path, install_dir); !extracted) {
    record = complete_failure(fmt::format("Extraction failed: {}", extracted.error()));
  } else {
    std::error_code ec;
    // With an error_code the removal does not throw, and ec is not consulted, so a leftover
    // archive cannot fail the install.
    fs::remove(consumed.archive_path, ec);
    auto problems = verify_installation(install_dir, consumed.manifest.files);
    if (!problems.empty()) {
      record = complete_failure(verification_summary(problems));
    } else {
      // Reached only once verification passes; a failed extraction or check skips this removal of
      // temp_dir.
      fs::remove_all(consumed.temp_dir, ec);
      record = complete_success(consumed.manifest.files.size());
    }
  }
  (void)emit(app, kDownloadComplete, to_json(record));
  return record;
}

}  // namespace quarnel
