#pragma once
// The download engine: decides whether the installation is current and, when
// it is not, downloads the full-client archive, installs and verifies it,
// making up to four attempts at the whole cycle.
#include <cstdint>
#include <filesystem>
#include <string>

#include "net/http_client.hpp"
#include "sync/records.hpp"
#include "sys/events.hpp"

namespace quarnel {

struct DownloadRun {
  AppHandle app;
  http::Client* client = nullptr;
  std::string base;
  fs::path install_dir;
  Manifest manifest;
  FileMap local;                // the inventory taken just before the run
  bool client_running = false;  // stage instead of installing
};

inline constexpr int kDownloadAttempts = 4;

// True when some manifest file is absent locally or has another hash text.
bool needs_update(const FileMap& manifest_files, const FileMap& local);

// One progress event per more than 65535 new bytes, and one when the
// archive is complete.
bool should_report_progress(std::uint64_t received, std::uint64_t last_reported, std::uint64_t total);

// Never fails on its own: every failure ends as outcome::Failed after a
// "download-complete" event reporting it. When `run.app.stop` is requested
// the transfer ends, nothing is reported and the outcome is Cancelled.
DownloadOutcome run_download(const DownloadRun& run);

// One attempt: streams "{base}/{name}?hash={hash}" into temp_dir/name,
// checks its size and MD5 and returns its path.
Result<fs::path> download_archive(http::Client& client, const std::string& base,
                                  const ArchiveEntry& archive, const fs::path& temp_dir,
                                  const AppHandle& app);

}  // namespace quarnel
