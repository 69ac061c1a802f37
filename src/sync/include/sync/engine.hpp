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

// Told, once per transfer, which way it went: "whole archive",
// "resumed at 80.1 MiB" or "ranged: 3 entries, 61.2 KiB of 161.3 MiB".
using PathNote = std::function<void(const std::string&)>;

struct DownloadRun {
  AppHandle app;
  http::Client* client = nullptr;
  std::string base;
  fs::path install_dir;
  Manifest manifest;
  FileMap local;                // the inventory taken just before the run
  bool client_running = false;  // stage instead of installing
  std::stop_token stop;         // ends the transfer; no further attempt is made
  bool whole_archive = false;   // never fetch only the entries that changed
  PathNote note;
  Inventory* verified = nullptr;  // receives the final verification's inventory
};

inline constexpr int kDownloadAttempts = 4;

// True when some manifest file is absent locally or has another hash text.
bool needs_update(const FileMap& manifest_files, const FileMap& local);

// One progress event per more than 65535 new bytes, and one when the
// archive is complete.
bool should_report_progress(std::uint64_t received, std::uint64_t last_reported, std::uint64_t total);

// What a run that finds the installation current reports: a progress
// event of nothing and a successful completion with no file downloaded.
DownloadOutcome report_up_to_date(const AppHandle& app);

// Never fails on its own: every failure ends as outcome::Failed after a
// "download-complete" event reporting it. When `run.app.stop` is requested
// the transfer ends, nothing is reported and the outcome is Cancelled.
DownloadOutcome run_download(const DownloadRun& run);

// One attempt: streams "{base}/{name}?hash={hash}" (name and hash
// percent-encoded) into temp_dir/name, checks its size and MD5 and returns
// its path. No byte beyond archive.size is written. When an earlier transfer
// of the same archive was cut and the server named a validator, only the
// rest is asked for (Range, If-Range); a 200 starts again from zero. A cut
// transfer keeps its bytes and their record beside the file; a wrong archive
// is removed.
Result<fs::path> download_archive(http::Client& client, const std::string& base,
                                  const ArchiveEntry& archive, const fs::path& temp_dir,
                                  const AppHandle& app, std::stop_token stop = {},
                                  const PathNote& note = {});

// The space a run needs on the installation's file system: the archive, plus
// every file the archive writes, less what the files it replaces hold now.
std::uint64_t space_needed(const Manifest& manifest, const FileMap& local);

// Free bytes for the file system holding `path`; nothing when unknown. A
// test may replace the query; an empty function restores the real one.
std::optional<std::uint64_t> free_space(const fs::path& path);
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const fs::path&)>;
void set_free_space_for_tests(FreeSpaceQuery query);

// "1.5 MiB", "512 bytes".
std::string human_size(std::uint64_t bytes);

}  // namespace quarnel
