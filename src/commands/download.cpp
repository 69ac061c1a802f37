#include "commands/download.hpp"

#include <fmt/core.h>

#include <condition_variable>
#include <mutex>

#include "platform/running.hpp"
#include "platform/dirs.hpp"
#include "sync/cleanup.hpp"
#include "sync/engine.hpp"
#include "sync/install.hpp"
#include "sync/install_record.hpp"
#include "sync/inventory.hpp"
#include "sync/manifest_fetch.hpp"
#include "sync/settled_check.hpp"

namespace quarnel::download {

namespace {

// Two runs would share the temp directory and extract over each other, so
// runs (and staged installs) take turns; a later one waits, then looks at
// the installation afresh. Separate from the staged-update lock, which is
// only ever held briefly. Other processes are kept out by the installation's
// lock file, taken after this one.
//
// A flag under a mutex and condition variable rather than a timed mutex: the
// exit waits for the turn with a deadline, and ThreadSanitizer does not see
// the lock a timed mutex's try_lock_for takes (pthread_mutex_clocklock), so
// it would report the following run's reads as races.
class RunTurn {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    free_.wait(guard, [this] { return !taken_; });
    taken_ = true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      taken_ = false;
    }
    free_.notify_all();
  }
  // True when no run holds the turn within `limit`.
  bool wait_free(std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    return free_.wait_for(guard, limit, [this] { return !taken_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

RunTurn& run_lock() {
  static auto* turn = new RunTurn;
  return *turn;
}

Result<DownloadOutcome> synchronise_locked(const AppHandle& app, http::Client& client,
                                           const std::string& base, const fs::path& install_dir,
                                           const std::function<bool()>& client_running,
                                           const SyncHooks& hooks = {}) {
  // The caller's own stop (quarnelctl's Ctrl-C), else the application's.
  const std::stop_token stop = hooks.stop.stop_possible() ? hooks.stop : app.stop;
  auto text = fetch_manifest_text(client, base, stop);
  if (!text && stop.stop_requested()) return outcome::Cancelled{};
  if (!text) return fail(text.error());
  std::string digest = manifest_digest(*text);
  const sys::MappedFile record_file = map_install_record(install_dir);
  const std::string_view record_text = record_file.view();
  // Most starts find the installation as the last run left it: the record
  // proves that from one stat per file, without building a map of the
  // manifest or of the record. Nothing is changed but links that escape.
  if (!hooks.full_hash && record_proves_current(record_text, install_dir, digest)) {
    auto current = report_up_to_date(app);
    remove_escaping_links(install_dir);
    return current;
  }
  auto manifest = parse_fetched_manifest(*text, std::move(digest));
  text->clear();
  text->shrink_to_fit();
  if (!manifest) return fail(manifest.error());
  if (hooks.before_changes) {
    if (auto ok = hooks.before_changes(*manifest); !ok) return fail(ok.error());
  }
  const auto record = record_text.empty() ? std::nullopt : parse_install_record(record_text);
  const StatCache* cache =
      hooks.full_hash || !record ? nullptr : usable_cache(record->cache, install_dir);
  Inventory checked = take_inventory(install_dir, {.cache = cache, .keep_stats = true});
  // Hashes alone miss a client that lost its executable bit.
  forget_lost_executables(checked.files, install_dir, record);
  bool update_needed = needs_update(manifest->files, checked.files);
  // The process table is read only when an update is needed.
  bool running = update_needed && client_running();
  if (update_needed && !running) (void)clean_orphaned_files(install_dir, manifest->files);
  Inventory verified;
  DownloadRun run{app, &client, base, install_dir, std::move(*manifest), std::move(checked.files),
                  running, stop, hooks.whole_archive, hooks.note, &verified};
  auto result = run_download(run);
  // Also when nothing was extracted: links from earlier releases count too.
  remove_escaping_links(install_dir);
  if (std::holds_alternative<outcome::Completed>(result) && verified.files.empty()) {
    // A ranged update hashes only what it wrote and leaves `verified` empty.
    // The files it left alone keep the stats taken before it; the files it
    // wrote are read again at the next start, which then records them.
    checked.files = std::move(run.local);
    for (const auto& [path, entry] : run.manifest.files) {
      auto it = checked.files.find(path);
      if (it == checked.files.end() || it->second.hash != entry.hash) checked.stats.files.erase(path);
    }
    (void)write_install_record(install_dir, run.manifest, &checked, &record);
  } else if (std::holds_alternative<outcome::Completed>(result)) {
    (void)write_install_record(install_dir, run.manifest, &verified, &record);
  } else if (std::holds_alternative<outcome::UpToDate>(result)) {
    checked.files = std::move(run.local);
    (void)write_install_record(install_dir, run.manifest, &checked, &record);
  }
  return result;
}

// The body of start_download; the caller holds both run locks.
Outcome start_download_locked(const AppHandle& app, Core& core, const fs::path& install_dir,
                              bool full_hash = false) {
  auto base = platform::get_cdn_url();
  if (!base) return fail(base.error());
  auto client = core.client();
  if (!client) return fail(client.error());

  SyncHooks hooks;
  hooks.full_hash = full_hash;
  auto result = synchronise_locked(app, **client, *base, install_dir, is_client_running, hooks);
  if (!result) return fail(result.error());
  if (auto* staged = std::get_if<outcome::Staged>(&*result)) {
    auto& slot = core.staged();
    std::lock_guard lock(slot.lock);
    slot.update = std::move(staged->update);  // a newer staged update replaces the older
    (void)emit(app, kUpdateStaged, OrderedJson(nullptr));
    return Json(nullptr);
  }
  if (auto* failed = std::get_if<outcome::Failed>(&*result)) return fail(failure_text(failed->complete.errors));
  if (std::holds_alternative<outcome::Cancelled>(*result)) {
    return fail("Operation cancelled", ErrorKind::Cancelled);
  }
  return Json(nullptr);
}

}  // namespace

bool wait_for_runs(std::chrono::milliseconds limit) {
  return run_lock().wait_free(limit);
}

std::string failure_text(const std::vector<std::string>& errors) {
  if (errors.empty()) return "Download failed";
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "; ";
    text += e;
  }
  return text;
}

Result<DownloadOutcome> synchronise(const AppHandle& app, http::Client& client, const std::string& base,
                                    const fs::path& install_dir, const std::function<bool()>& client_running,
                                    const SyncHooks& hooks) {
  std::lock_guard run(run_lock());
  auto held = InstallLock::acquire(install_dir, hooks.on_wait);
  if (!held) return fail(held.error());
  return synchronise_locked(app, client, base, install_dir, client_running, hooks);
}

Outcome start_download(const AppHandle& app, Core& core) {
  std::lock_guard run(run_lock());
  auto install_dir = platform::client_install_dir();
  if (!install_dir) return fail(install_dir.error());
  auto held = InstallLock::acquire(*install_dir);
  if (!held) return fail(held.error());
  return start_download_locked(app, core, *install_dir);
}

Outcome repair_client(const AppHandle& app, Core& core) {
  std::lock_guard run(run_lock());
  auto install_dir = platform::client_install_dir();
  if (!install_dir) return fail(install_dir.error());
  auto held = InstallLock::acquire(*install_dir);
  if (!held) return fail(held.error());
  if (is_client_running()) {
    return fail("The game client is currently running. Please close it before repairing.");
  }
  {
    auto& slot = core.staged();
    std::lock_guard lock(slot.lock);
    slot.update.reset();
  }
  std::error_code ec;
  if (fs::exists(*install_dir, ec)) {
    fs::remove_all(*install_dir, ec);
    if (ec) return fail(fmt::format("Failed to delete game files: {}", ec.message()));
  }
  // A repair trusts nothing remembered about the files.
  return start_download_locked(app, core, *install_dir, true);
}

Outcome apply_update(const AppHandle& app, Core& core) {
  std::optional<StagedUpdate> taken;
  {
    auto& slot = core.staged();
    std::lock_guard lock(slot.lock);
    if (!slot.update) return fail("No staged update to apply");
    if (is_client_running()) {
      return fail("The game client is still running. Please close it to finish the update.");
    }
    taken = std::move(slot.update);
    slot.update.reset();
  }
  // Until the install starts, a failure leaves the update staged for the
  // next try (unless another run has staged a newer one meanwhile).
  auto put_back = [&taken, &core](Error error) -> Outcome {
    auto& slot = core.staged();
    std::lock_guard lock(slot.lock);
    if (!slot.update) slot.update = std::move(taken);
    return fail(std::move(error));
  };
  auto install_dir = platform::client_install_dir();
  if (!install_dir) return put_back(std::move(install_dir.error()));
  std::lock_guard run(run_lock());
  auto held = InstallLock::acquire(*install_dir);
  if (!held) return put_back(std::move(held.error()));
  const Manifest manifest = taken->manifest;
  Inventory verified;
  DownloadComplete done = apply_staged_update(app, std::move(*taken), *install_dir, &verified);
  remove_escaping_links(*install_dir);
  if (done.success) (void)write_install_record(*install_dir, manifest, &verified);
  if (done.success) return Json(nullptr);
  return fail(failure_text(done.errors));
}

bool has_staged_update(Core& core) {
  auto& slot = core.staged();
  std::lock_guard lock(slot.lock);
  return slot.update.has_value();
}

std::vector<Command> commands(Core& core) {
  return {
      Command{"start_download", Execution::Task,
              [&core](const AppHandle& app, const CallArgs&) { return start_download(app, core); }},
      Command{"repair_client", Execution::Task,
              [&core](const AppHandle& app, const CallArgs&) { return repair_client(app, core); }},
      Command{"apply_update", Execution::Task,
              [&core](const AppHandle& app, const CallArgs&) { return apply_update(app, core); }},
      Command{"has_staged_update", Execution::Task,
              [&core](const AppHandle&, const CallArgs&) -> Outcome { return Json(has_staged_update(core)); }},
  };
}

}  // namespace quarnel::download
