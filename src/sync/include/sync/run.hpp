#pragma once
// One synchronisation of the client installation with the content server,
// the engine's single entry point. Its stages, in order (run.cpp reads the
// same way):
//
//   1. manifest  fetch "{base}/manifest.json";
//   2. check     the record's quick proof, else an inventory that trusts
//                the stats the record remembers, else a full hash;
//                current → report "up to date" and end;
//   3. plan      plan_update() (plan.hpp): whole, resumed or only the
//                changed entries;
//   4. transfer  into temp/<archive> through the one transfer writer;
//   5. stage     when the game runs: keep the archive, touch nothing;
//   6. install   extract, verify, and take the inventory of the result;
//   7. record    write the installation record, clean temp/.
//
// Up to four attempts at transfer-install-verify; a ranged try that fails
// gives way to the whole archive. The installation's lock file keeps runs of
// other processes (and other runs of this one) out until it ends.
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "net/http_client.hpp"
#include "sync/progress.hpp"
#include "sync/records.hpp"
#include "sys/events.hpp"
#include "sys/result.hpp"

namespace quarnel {

inline constexpr int kDownloadAttempts = 4;

struct SyncOptions {
  // Runs once when the run has to wait for another run's lock.
  std::function<void()> on_wait = {};
  // Runs under the lock with the fetched manifest, before anything in the
  // installation changes; a failure ends the run with it. Not called when
  // the installation record proves the installation current (nothing
  // changes, and the manifest is not read into a map).
  std::function<Result<void>(const Manifest&)> before_changes = {};
  // Ends the run's transfers and attempts; the caller's own stop, used
  // instead of the application's when it can be requested.
  std::stop_token stop = {};
  // Always the whole archive, never only the entries that changed.
  bool whole_archive = false;
  // Changed entries travel whole even when a chunk index would let the
  // installed copy supply most of their bytes (as launchers did before).
  bool no_chunks = false;
  // Told which way each transfer went.
  PathNote note = {};
  // Told, after each transfer that fetched archive bytes, the most
  // connections it had open at once.
  std::function<void(int)> connections = {};
  // Read every file, trusting no stat the installation record remembers.
  bool full_hash = false;
};

// Never fails but for what precedes the run itself (the installation folder
// is not a folder, its lock cannot be taken, the manifest cannot be had or
// read, `before_changes` refused): every failure of the update ends as
// outcome::Failed after a "download-complete" event reporting it. A stop
// request ends the run as outcome::Cancelled with nothing reported.
[[nodiscard]] Result<DownloadOutcome> synchronise(const AppHandle& app, http::Client& client,
                                                  const std::string& base, const fs::path& install_dir,
                                                  const std::function<bool()>& client_running,
                                                  const SyncOptions& options = {});

// Where a staged update's missing bytes come from, if any must be fetched.
struct ArchiveSource {
  http::Client* client = nullptr;
  std::string base;
};

// Installs a staged update (the game has closed): under the installation's
// lock, orphans against the staged manifest, then the install and record
// stages. A whole archive is extracted over the installation as it was
// staged. A ranged one is planned again against the installation as it is
// now, so a file that changed since the staging is fetched from `source`
// too. Emits one "download-complete" and returns it; fails without a report
// only when the lock cannot be taken, before anything changed.
[[nodiscard]] Result<DownloadComplete> apply_staged_update(const AppHandle& app, StagedUpdate staged, const fs::path& install_dir,
                                     const ArchiveSource& source = {});

// What a run that finds the installation current reports: a progress event
// of nothing and a successful completion with no file downloaded.
DownloadOutcome report_up_to_date(const AppHandle& app);

}  // namespace quarnel
