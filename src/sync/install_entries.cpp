// Installing part of an archive: only the entries a ranged update fetched.
#include <fmt/core.h>

#include <system_error>
#include <unordered_set>
#include <utility>

#include "extract_paths.hpp"
#include "sync/install.hpp"
#include "sync/inventory.hpp"
#include "zip/zip.hpp"

namespace quarnel {

namespace {

// The manifest paths that the chosen entries write.
Result<std::unordered_set<std::string>> written_paths(const fs::path& archive_path, const FileMap& files,
                                                      const EntrySet& only) {
  auto archive = zip::Archive::open(archive_path);
  if (!archive) return fail(fmt::format("Invalid zip archive: {}", archive.error()), ErrorKind::InvalidInput);
  std::unordered_set<std::string> written;
  const auto& entries = archive->entries();
  for (std::size_t i = 0; i < entries.size() && i < only.size(); ++i) {
    if (!only[i] || entries[i].is_directory) continue;
    auto comps = extract::safe_components(entries[i].name);
    if (!comps || comps->empty()) continue;
    auto key = extract::join(*comps, comps->size());
    if (files.contains(key)) written.insert(std::move(key));
  }
  return written;
}

}  // namespace

Result<void> install_entries(const fs::path& archive, const fs::path& install_dir, const FileMap& files,
                             const EntrySet& only) {
  auto written = written_paths(archive, files, only);
  if (!written) return fail(std::move(written.error()).wrapped("Extraction failed: "));
  if (auto extracted = extract_archive(archive, install_dir, &only); !extracted) {
    return fail(std::move(extracted.error()).wrapped("Extraction failed: "));
  }
  // Hashing what was written costs what changed; the rest was found current
  // just before and only has to still be there.
  std::vector<std::string> problems;
  for (const auto& [path, expected] : files) {
    const fs::path file = install_dir / path;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
      problems.push_back(fmt::format("{}: missing after extraction", path));
      continue;
    }
    if (!written->contains(path)) continue;
    auto digest = hash_file(file);
    if (!digest) {
      problems.push_back(fmt::format("{}: missing after extraction", path));
    } else if (*digest != expected.hash) {
      problems.push_back(fmt::format("{}: expected {}, got {}", path, expected.hash, *digest));
    }
  }
  if (!problems.empty()) return fail(verification_summary(problems), ErrorKind::InvalidInput);
  return {};
}

}  // namespace quarnel
