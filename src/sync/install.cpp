// Post-extraction verification and the staged install.
#include "sync/install.hpp"

#include <fmt/core.h>

#include <utility>

#include "sync/cleanup.hpp"
#include "sync/inventory.hpp"

namespace quarnel {

std::vector<std::string> verify_installation(const fs::path& install_dir, const FileMap& files,
                                             Inventory* taken) {
  std::vector<std::string> problems;
  Inventory inventory = take_inventory(install_dir, {.keep_stats = taken != nullptr});
  const FileMap& local = inventory.files;
  for (const auto& [path, expected] : files) {
    auto it = local.find(path);
    if (it == local.end()) {
      problems.push_back(fmt::format("{}: missing after extraction", path));
    } else if (it->second.hash != expected.hash) {
      problems.push_back(fmt::format("{}: expected {}, got {}", path, expected.hash, it->second.hash));
    }
  }
  if (taken) *taken = std::move(inventory);
  return problems;
}

std::string verification_summary(const std::vector<std::string>& problems) {
  std::string quoted;
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) {
    if (i) quoted += "; ";
    quoted += problems[i];
  }
  return fmt::format("Post-extraction verification failed ({} files): {}", problems.size(), quoted);
}

Result<void> install_archive(const fs::path& archive, const fs::path& install_dir,
                             const FileMap& files, const fs::path& temp_dir, Inventory* verified) {
  if (auto extracted = extract_archive(archive, install_dir); !extracted) {
    return fail(std::move(extracted.error()).wrapped("Extraction failed: "));
  }
  std::error_code ec;
  fs::remove(archive, ec);
  auto problems = verify_installation(install_dir, files, verified);
  if (!problems.empty()) return fail(verification_summary(problems), ErrorKind::InvalidInput);
  fs::remove_all(temp_dir, ec);
  return {};
}

DownloadComplete apply_staged_update(const AppHandle& app, StagedUpdate staged,
                                     const fs::path& install_dir, Inventory* verified) {
  StagedUpdate consumed = std::move(staged);
  (void)clean_orphaned_files(install_dir, consumed.manifest.files);
  auto installed = consumed.entries.empty()
                       ? install_archive(consumed.archive_path, install_dir, consumed.manifest.files,
                                         consumed.temp_dir, verified)
                       : install_entries(consumed.archive_path, install_dir, consumed.manifest.files,
                                         consumed.entries);
  if (installed && !consumed.entries.empty()) {
    std::error_code ec;
    fs::remove_all(consumed.temp_dir, ec);
  }
  DownloadComplete record = installed ? complete_success(consumed.manifest.files.size())
                                      : complete_failure(installed.error().text);
  (void)emit(app, kDownloadComplete, to_json(record));
  return record;
}

}  // namespace quarnel
