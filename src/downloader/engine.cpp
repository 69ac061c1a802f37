#include "downloader/engine.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "downloader/install.hpp"
#include "downloader/md5.hpp"

namespace quarnel {

namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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

Result<fs::path> download_archive(http::Client& client, const std::string& base,
                                  const ArchiveEntry& archive, const fs::path& temp_dir,
                                  const AppHandle& app) {
  const fs::path local_path = temp_dir / archive.name;
  FileCloser file;
  // Digested as it streams to disk, so the file is not read back; the bytes
  // hashed are exactly the bytes written.
  BackgroundMd5 md5;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::uint64_t last_reported = 0;
  std::chrono::steady_clock::time_point started;

  http::Request request;
  request.url = fmt::format("{}/{}?hash={}", base, archive.name, archive.hash);
  request.on_head = [&](const http::Head& head) -> Result<void> {
    if (!http::is_success(head.status)) return fail(fmt::format("HTTP {}", http::status_text(head.status)));
    total = head.content_length.value_or(archive.size);
    file.fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) return fail(fmt::format("Failed to create temp file: {}", os_error(errno)));
    started = std::chrono::steady_clock::now();
    return {};
  };
  request.on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (auto ok = write_all(file.fd, chunk); !ok) return fail(fmt::format("Write error: {}", ok.error()));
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
        return fail(fmt::format("HTTP request failed: {}", f.text));
      case http::Failure::Stream:
        return fail(fmt::format("Stream error: {}", f.text));
      case http::Failure::Callback:
        return fail(f.text);
    }
  }

  // Data already went to the kernel with every write; closing is where a
  // delayed write error would surface.
  int fd = std::exchange(file.fd, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(fmt::format("Flush error: {}", os_error(errno)));

  std::error_code ec;
  std::uint64_t on_disk = fs::file_size(local_path, ec);
  if (ec) on_disk = 0;
  if (on_disk != archive.size) {
    return fail(fmt::format("Archive size mismatch: expected {} bytes, got {} bytes", archive.size, on_disk));
  }
  auto digest = md5.finish();
  if (!digest) return fail(fmt::format("Failed to hash archive: {}", digest.error()));
  if (*digest != archive.hash) {
    return fail(fmt::format("Archive hash mismatch: expected {}, got {}", archive.hash, *digest));
  }
  return local_path;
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
    auto failed = complete_failure(fmt::format("Failed to create temp directory: {}", ec.message()));
    emit_complete(run.app, failed);
    return outcome::Failed{std::move(failed)};
  }

  std::string last_error;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    auto archive = download_archive(*run.client, run.base, run.manifest.archive, temp_dir, run.app);
    if (!archive) {
      last_error = fmt::format("Attempt {}: {}", attempt + 1, archive.error());
      continue;
    }
    if (run.client_running) {
      return outcome::Staged{StagedUpdate{*archive, run.manifest, temp_dir}};
    }
    if (auto extracted = extract_archive(*archive, run.install_dir); !extracted) {
      last_error = fmt::format("Extraction failed: {}", extracted.error());
      continue;
    }
    fs::remove(*archive, ec);
    auto problems = verify_installation(run.install_dir, run.manifest.files);
    if (!problems.empty()) {
      last_error = verification_summary(problems);
      continue;
    }
    fs::remove_all(temp_dir, ec);
    auto done = complete_success(run.manifest.files.size());
    emit_complete(run.app, done);
    return outcome::Completed{std::move(done)};
  }

  fs::remove_all(temp_dir, ec);
  auto failed = complete_failure(last_error);
  emit_complete(run.app, failed);
  return outcome::Failed{std::move(failed)};
}

}  // namespace quarnel
