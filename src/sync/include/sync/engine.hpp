#pragma once
// The download engine: decides whether the installation is current and, when
// it is not, downloads the full-client archive, installs and verifies it,
// making up to four attempts at the whole cycle.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "net/http_client.hpp"
#include "sync/inventory.hpp"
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
  std::stop_token stop;         // ends the transfer; no further attempt is made
  Inventory* verified = nullptr;  // receives the final verification's inventory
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

// One attempt: streams "{base}/{name}?hash={hash}" (name and hash
// percent-encoded) into temp_dir/name, checks its size and MD5 and returns
// its path. No byte beyond archive.size is written; on failure the partial
// file is removed.
Result<fs::path> download_archive(http::Client& client, const std::string& base,
                                  const ArchiveEntry& archive, const fs::path& temp_dir,
                                  const AppHandle& app, std::stop_token stop = {});

// The space a run needs on the installation's file system: the archive, plus
// every file the archive writes, less what the files it replaces hold now.
std::uint64_t space_needed(const Manifest& manifest, const FileMap& local);

// Free bytes for the file system holding `path`; nothing when unknown. A
// test may replace the query; an empty function restores the real one.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const fs::path&)>;
void set_free_space_for_tests(FreeSpaceQuery query);

// "1.5 MiB", "512 bytes".
std::string human_size(std::uint64_t bytes);

}  // namespace quarnel
