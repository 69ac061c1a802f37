/*
 * Estimates the bytes an install needs and asks the system, or a query set for tests, how many are
 * free.
 */
#include "sync/disk_space.hpp"

#include <mutex>
#include <system_error>
#include <utility>

namespace quarnel {

namespace {

std::mutex g_free_space_mutex;
FreeSpaceQuery g_free_space;

}  // namespace

std::uint64_t space_needed(const Manifest& manifest, const FileMap& local) {
  std::uint64_t written = 0;
  std::uint64_t replaced = 0;
  for (const auto& [path, entry] : manifest.files) {
    written += entry.size;
    if (auto it = local.find(path); it != local.end()) replaced += it->second.size;
  }
  // Only growth counts: writing 500 over 700 adds nothing, and the test keeps the unsigned
  // difference from wrapping.
  return manifest.archive.size + (written > replaced ? written - replaced : 0);
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  {
    std::lock_guard lock(g_free_space_mutex);
    // Runs under the lock, so the query must not call back into this function.
    if (g_free_space) return g_free_space(path);
  }
  std::error_code ec;
  auto info = fs::space(path, ec);
  if (ec) return std::nullopt;
  return info.available;
}

void set_free_space_for_tests(FreeSpaceQuery query) {
  std::lock_guard lock(g_free_space_mutex);
  g_free_space = std::move(query);
}

}  // namespace quarnel
