/*
 * Brings an installation to the state a manifest describes, or reports why it could not.
 * run_download first compares the manifest with the local file map, tries a ranged update if part
 * of the release is present, and otherwise checks disk space and retries download and install in a
 * loop. Failed and cancelled runs pass through clear_temp once the temp directory exists, while a
 * staged update keeps that directory for whoever finishes it. Completion events go out for success
 * and failure, not for a cancelled or staged run.
 */
#include "sync/engine.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "ranged_update.hpp"
#include "sync/install.hpp"
#include "sync/partial_archive.hpp"
#include "sys/io.hpp"
#include "sys/md5.hpp"
#include "sys/os_error.hpp"

namespace quarnel {

namespace {

// Held while the query itself runs, so a query must not call free_space or
// set_free_space_for_tests: one thread cannot lock a std::mutex twice.
std::mutex g_free_space_mutex;
FreeSpaceQuery g_free_space;

void emit_complete(const AppHandle& app, const DownloadComplete& complete) {
  (void)emit(app, kDownloadComplete, to_json(complete));
}

// Ends a run that did not complete: everything in the temp directory goes
// but a partial archive worth resuming and its record.
void clear_temp(const fs::path& temp_dir, const ArchiveEntry& archive) {
  std::error_code ec;
  PartialArchive kept = PartialArchive::open(temp_dir, archive);
  if (kept.held().total() == 0) {
    fs::remove_all(temp_dir, ec);
    return;
  }
  for (const auto& entry : fs::directory_iterator(temp_dir, ec)) {
    if (entry.path() != kept.file() && entry.path() != kept.sidecar()) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

// An empty result means the figure is unknown, not zero.
std::optional<std::uint64_t> free_space(const fs::path& path) {
  {
    std::lock_guard lock(g_free_space_mutex);
    if (g_free_space) return g_free_space(path);
  }
  std::error_code ec;
  auto info = fs::space(path, ec);
  if (ec) return std::nullopt;
  return info.available;
}

// Only manifest paths count: extra local files do not force an update, and an empty manifest needs
// none.
bool needs_update(const FileMap& manifest_files, const FileMap& local) {
  for (const auto& [path, entry] : manifest_files) {
    auto it = local.find(path);
    if (it == local.end() || it->second.hash != entry.hash) return true;
  }
  return false;
}

// The subtraction is unsigned, so last_reported must not exceed received. With a total of 100000
// and nothing reported yet, 65535 bytes stay silent and 65536 report; the final 100000 then
// reports too, though only 34464 came since.
bool should_report_progress(std::uint64_t received, std::uint64_t last_reported, std::uint64_t total) {
  return received - last_reported > 65535 || received == total;
}

std::uint64_t space_needed(const Manifest& manifest, const FileMap& local) {
  std::uint64_t written = 0;
  std::uint64_t replaced = 0;
  for (const auto& [path, entry] : manifest.files) {
    written += entry.size;
    if (auto it = local.find(path); it != local.end()) replaced += it->second.size;
  }
  // Growth is clamped because the unsigned difference would wrap: with a 100-byte archive, writing
  // 300 over 250 needs 150, and writing 200 over 250 needs 100.
  return manifest.archive.size + (written > replaced ? written - replaced : 0);
}

void set_free_space_for_tests(FreeSpaceQuery query) {
  std::lock_guard lock(g_free_space_mutex);
  g_free_space = std::move(query);
}

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // Stops at the last unit so the index stays in range: 1536 bytes give 1.5 KiB, and 5120 TiB
  // stays 5120.0 TiB.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

DownloadOutcome report_up_to_date(const AppHandle& app) {
  (void)emit(app, kDownloadProgress, to_json(DownloadProgress{0, 0, 0.0}));
  emit_complete(app, complete_success(0));
  return outcome::UpToDate{};
}

DownloadOutcome run_download(const DownloadRun& run) {
  if (!needs_update(run.manifest.files, run.local)) return report_up_to_date(run.app);

  const fs::path temp_dir = temp_dir_for(run.install_dir);
  std::error_code ec;
  fs::create_directories(temp_dir, ec);
  if (ec) {
    auto failed = complete_failure(fmt::format("Failed to create temp directory: {}", os_error_text(ec.value())));
    emit_complete(run.app, failed);
    return outcome::Failed{std::move(failed)};
  }

  auto failed_run = [&](std::string error) -> DownloadOutcome {
    // Cleanup comes before the event, so a listener hears of the failure only after the leftovers
    // have been dealt with.
    clear_temp(temp_dir, run.manifest.archive);
    auto failed = complete_failure(std::move(error));
    emit_complete(run.app, failed);
    return outcome::Failed{std::move(failed)};
  };

  // Only the changed entries when the installation holds part of the
  // release and the server answers Range; on any doubt, the whole archive,
  // with nothing reported about the detour.
  if (!run.whole_archive && ranged::holds_part(run.manifest.files, run.local)) {
    auto ranged = ranged::ranged_update(run, temp_dir);
    switch (ranged.kind) {
      case ranged::Ended::Installed: {
        auto done = complete_success(run.manifest.files.size());
        emit_complete(run.app, done);
        return outcome::Completed{std::move(done)};
      }
      case ranged::Ended::Staged:
        return outcome::Staged{std::move(*ranged.staged)};
      case ranged::Ended::Cancelled:
        clear_temp(temp_dir, run.manifest.archive);
        return outcome::Cancelled{};
      case ranged::Ended::Fallback:
        break;
    }
  }

  // Fails at once rather than filling the disk; an unknown figure lets the
  // run go on.
  const std::uint64_t need = space_needed(run.manifest, run.local);
  // Comes after the ranged attempt, which is therefore not held to the whole archive's figure by
  // this check.
  if (auto free = free_space(temp_dir); free && *free < need) {
    return failed_run(fmt::format("Not enough disk space: {} needed, {} free", human_size(need), human_size(*free)));
  }

  std::string last_error;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    auto archive =
        download_archive(*run.client, run.base, run.manifest.archive, temp_dir, run.app, run.stop, run.note);
    // A stopped run is not a failure: no retry, no report, and no
    // half-finished install for an exit to cut short. What arrived is kept
    // for the next run.
    if (run.stop.stop_requested()) {
      clear_temp(temp_dir, run.manifest.archive);
      return outcome::Cancelled{};
    }
    if (!archive) {
      last_error = fmt::format("Attempt {}: {}", attempt + 1, archive.error());
      // Without a stop request this still ends in failed_run, so it is reported as a failure, just
      // without further attempts.
      if (archive.error().kind == ErrorKind::Cancelled) break;
      continue;
    }
    // Nothing is installed while the client runs; the archive and temp directory travel in the
    // outcome instead.
    if (run.client_running) {
      return outcome::Staged{StagedUpdate{*archive, run.manifest, temp_dir, {}}};
    }
    // A failed install uses up an attempt too, and the next pass calls download_archive again.
    if (auto installed = install_archive(*archive, run.install_dir, run.manifest.files, temp_dir, run.verified);
        !installed) {
      last_error = std::move(installed.error().text);
      continue;
    }
    auto done = complete_success(run.manifest.files.size());
    emit_complete(run.app, done);
    return outcome::Completed{std::move(done)};
  }
  return failed_run(std::move(last_error));
}

}  // namespace quarnel
