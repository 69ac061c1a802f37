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

#include "sync/install.hpp"
#include "sys/io.hpp"
#include "sys/md5.hpp"
#include "sys/os_error.hpp"

namespace quarnel {

namespace {

std::mutex g_free_space_mutex;
FreeSpaceQuery g_free_space;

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

void emit_complete(const AppHandle& app, const DownloadComplete& complete) {
  (void)emit(app, kDownloadComplete, to_json(complete));
}

}  // namespace

bool needs_update(const FileMap& manifest_files, const FileMap& local) {
  for (const auto& [path, entry] : manifest_files) {
    auto it = local.find(path);
    if (it == local.end() || it->second.hash != entry.hash) return true;
  }
  return false;
}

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
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

namespace {

std::string size_mismatch(std::uint64_t expected, std::uint64_t got) {
  return fmt::format("Archive size mismatch: expected {} bytes, got {} bytes", expected, got);
}

Result<fs::path> download_archive_once(http::Client& client, const std::string& base,
                                       const ArchiveEntry& archive, const fs::path& local_path,
                                       const AppHandle& app, std::stop_token stop, sys::Fd& file) {
  // Digested as it streams to disk, so the file is not read back; the bytes
  // hashed are exactly the bytes written.
  BackgroundMd5 md5;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::uint64_t last_reported = 0;
  std::chrono::steady_clock::time_point started;

  http::Request request;
  request.url = fmt::format("{}/{}?hash={}", base, http::percent_encode(archive.name),
                            http::percent_encode(archive.hash));
  request.stop = std::move(stop);
  request.on_head = [&](const http::Head& head) -> Result<void> {
    if (!http::is_success(head.status)) {
      return fail(fmt::format("HTTP {}", http::status_text(head.status)), http::status_kind(head.status));
    }
    // Refused before a byte lands on disk.
    if (head.content_length && *head.content_length > archive.size) {
      return fail(size_mismatch(archive.size, *head.content_length), ErrorKind::NetworkTransient);
    }
    total = head.content_length.value_or(archive.size);
    auto opened = sys::open_fd(local_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) return fail(std::move(opened.error()).wrapped("Failed to create temp file: "));
    file = std::move(*opened);
    started = std::chrono::steady_clock::now();
    return {};
  };
  request.on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (chunk.size() > archive.size - received) {
      return fail(size_mismatch(archive.size, received + chunk.size()), ErrorKind::NetworkTransient);
    }
    if (auto ok = sys::write_all(file.get(), chunk); !ok) return fail(std::move(ok.error()).wrapped("Write error: "));
    md5.update(chunk);
    received += chunk.size();
    if (should_report_progress(received, last_reported, total)) {
      last_reported = received;
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
      double speed = elapsed.count() > 0 ? static_cast<double>(received) / elapsed.count() : 0.0;
      (void)emit(app, kDownloadProgress, to_json(DownloadProgress{received, total, speed}));
    }
    return {};
  };

  auto sent = http::get(client, request);
  if (!sent) {
    const auto& f = sent.error();
    switch (f.kind) {
      case http::Failure::Request:
        return fail(f.error.wrapped("HTTP request failed: "));
      case http::Failure::Stream:
        return fail(f.error.wrapped("Stream error: "));
      case http::Failure::Callback:
        return fail(f.error);
    }
  }

  // Data already went to the kernel with every write; closing is where a
  // delayed write error would surface.
  if (file) {
    if (auto closed = sys::close_fd(file); !closed) return fail(std::move(closed.error()).wrapped("Flush error: "));
  }

  std::error_code ec;
  std::uint64_t on_disk = fs::file_size(local_path, ec);
  if (ec) on_disk = 0;
  if (on_disk != archive.size) return fail(size_mismatch(archive.size, on_disk), ErrorKind::NetworkTransient);
  auto digest = md5.finish();
  if (!digest) return fail(fmt::format("Failed to hash archive: {}", digest.error()));
  if (*digest != archive.hash) {
    return fail(fmt::format("Archive hash mismatch: expected {}, got {}", archive.hash, *digest));
  }
  return local_path;
}

}  // namespace

Result<fs::path> download_archive(http::Client& client, const std::string& base,
                                  const ArchiveEntry& archive, const fs::path& temp_dir,
                                  const AppHandle& app, std::stop_token stop) {
  const fs::path local_path = temp_dir / archive.name;
  sys::Fd file;
  auto result = download_archive_once(client, base, archive, local_path, app, std::move(stop), file);
  if (!result) {
    // A partial or wrong archive is never worth keeping: the next attempt
    // starts from nothing, and a cancelled run leaves nothing behind.
    if (file) (void)sys::close_fd(file);
    std::error_code ec;
    fs::remove(local_path, ec);
  }
  return result;
}

DownloadOutcome run_download(const DownloadRun& run) {
  if (!needs_update(run.manifest.files, run.local)) {
    (void)emit(run.app, kDownloadProgress, to_json(DownloadProgress{0, 0, 0.0}));
    emit_complete(run.app, complete_success(0));
    return outcome::UpToDate{};
  }

  const fs::path temp_dir = temp_dir_for(run.install_dir);
  std::error_code ec;
  fs::create_directories(temp_dir, ec);
  if (ec) {
    auto failed = complete_failure(fmt::format("Failed to create temp directory: {}", os_error_text(ec.value())));
    emit_complete(run.app, failed);
    return outcome::Failed{std::move(failed)};
  }

  auto failed_run = [&](std::string error) -> DownloadOutcome {
    fs::remove_all(temp_dir, ec);
    auto failed = complete_failure(std::move(error));
    emit_complete(run.app, failed);
    return outcome::Failed{std::move(failed)};
  };

  // Fails at once rather than filling the disk; an unknown figure lets the
  // run go on.
  const std::uint64_t need = space_needed(run.manifest, run.local);
  if (auto free = free_space(temp_dir); free && *free < need) {
    return failed_run(fmt::format("Not enough disk space: {} needed, {} free", human_size(need), human_size(*free)));
  }

  std::string last_error;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    auto archive = download_archive(*run.client, run.base, run.manifest.archive, temp_dir, run.app, run.stop);
    // A stopped run is not a failure: no retry, no report, and no
    // half-finished install for an exit to cut short.
    if (run.stop.stop_requested()) {
      fs::remove_all(temp_dir, ec);
      return outcome::Cancelled{};
    }
    if (!archive) {
      last_error = fmt::format("Attempt {}: {}", attempt + 1, archive.error());
      if (archive.error().kind == ErrorKind::Cancelled) break;
      continue;
    }
    if (run.client_running) {
      return outcome::Staged{StagedUpdate{*archive, run.manifest, temp_dir}};
    }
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
