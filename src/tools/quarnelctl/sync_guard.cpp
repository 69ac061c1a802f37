#include "tools/quarnelctl/sync_guard.hpp"

#include <fmt/core.h>

#include <cstddef>

#include "sync/install_record.hpp"
#include "sync/inventory.hpp"

namespace quarnel::ctl {

Result<void> check_sync_target(const std::filesystem::path& dir, const Manifest& manifest) {
  std::error_code ec;
  if (fs::exists(install_record_path(dir), ec)) return {};
  std::size_t files = 0, unlisted = 0;
  walk_regular_files(dir, [&](const fs::path& file) {
    ++files;
    if (!manifest.files.contains(relative_key(dir, file))) ++unlisted;
  });
  if (files == 0) return {};
  return fail(fmt::format(
      "{} holds {} files but was never an installation; syncing would delete {} files the release "
      "does not list (pass --adopt to sync it anyway)",
      dir.string(), files, unlisted));
}

}  // namespace quarnel::ctl
