// One synchronisation, read top to bottom: synchronise() holds the stages,
// update() the plan, transfer, stage and install, and the helpers above them
// one step each.
#include "sync/run.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "chunk_update.hpp"
#include "directory.hpp"
#include "sync/cleanup.hpp"
#include "sync/disk_space.hpp"
#include "sync/install.hpp"
#include "sync/install_record.hpp"
#include "sync/inventory.hpp"
#include "sync/manifest_fetch.hpp"
#include "sync/partial_archive.hpp"
#include "sync/plan.hpp"
#include "sync/settled_check.hpp"
#include "sync/temp_dir.hpp"
#include "sys/os_error.hpp"
#include "transfer.hpp"

namespace quarnel {

namespace {

// What every stage of one run works with.
struct Run {
  const AppHandle& app;
  http::Client* client;
  std::string base;
  fs::path dir;   // the installation, lexically normal
  fs::path temp;  // beside it
  std::stop_token stop;
  const SyncOptions& options;
};

const SyncOptions kNoOptions{};

// Refused before anything is fetched: a file, or a link to one, where the
// installation folder must be.
Result<void> check_install_dir(const fs::path& dir) {
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return {};
  return fail(fmt::format("The installation folder {} is not a folder: {}", dir.string(), os_error_text(ENOTDIR)),
              ErrorKind::LocalIo, ENOTDIR);
}

void emit_complete(const AppHandle& app, const DownloadComplete& complete) {
  (void)emit(app, kDownloadComplete, to_json(complete));
}

// Stage 2: what the installation holds. Remembered digests stand for files
// whose stats say they were not touched; a repair trusts none.
Inventory check(const fs::path& dir, const std::optional<InstallRecord>& record, bool full_hash) {
  const StatCache* cache =
      full_hash || !record ? nullptr : usable_cache(record->cache, dir);
  Inventory inventory = take_inventory(dir, {.cache = cache, .keep_stats = true});
  // Hashes alone miss a client that lost its executable bit.
  forget_lost_executables(inventory.files, dir, record);
  return inventory;
}

// Before the first file lands in a folder that has no record yet: a fresh
// install cut short must still look like an installation to the next run.
void mark_installation(const Run& run, const Manifest& manifest, const std::optional<InstallRecord>& record) {
  if (!record) (void)write_install_marker(run.dir, manifest);
}

// Stage 7 after an install: the record, then temp/ goes.
DownloadOutcome completed(const Run& run, const Manifest& manifest, const Inventory& after,
                          const std::optional<InstallRecord>& record) {
  (void)write_install_record(run.dir, manifest, &after, &record);
  remove_temp_dir(run.temp);
  auto done = complete_success(manifest.files.size());
  emit_complete(run.app, done);
  return outcome::Completed{std::move(done)};
}

// A run that did not complete keeps only a partial archive worth resuming.
void keep_only(const Run& run, PartialArchive& partial) {
  if (partial.held().total() > 0 && !partial.save()) partial.discard();
  if (partial.held().total() == 0) {
    remove_temp_dir(run.temp);
  } else {
    clear_temp_dir(run.temp, {partial.file().filename(), partial.sidecar().filename()});
  }
}

DownloadOutcome failed(const Run& run, PartialArchive& partial, std::string error) {
  keep_only(run, partial);
  auto failure = complete_failure(std::move(error));
  emit_complete(run.app, failure);
  return outcome::Failed{std::move(failure)};
}

DownloadOutcome cancelled(const Run& run, PartialArchive& partial) {
  keep_only(run, partial);
  return outcome::Cancelled{};
}

enum class Filled { Held, NotHeld, Stopped };

// The end of the archive asked for first in a ranged update.
constexpr std::uint64_t kNearEnd = 4096;

// Stage 4 for one range of a ranged update.
Filled fill(const Run& run, ArchiveTransfer& transfer, ByteRange range) {
  auto got = transfer.fill(range);
  if (got && *got) return Filled::Held;
  if (run.stop.stop_requested() || (!got && got.error().kind == ErrorKind::Cancelled)) return Filled::Stopped;
  return Filled::NotHeld;
}

// Stages 3 to 7 with only the changed entries. Nothing: the whole archive
// is taken instead, and what this try fetched stays held for it.
std::optional<DownloadOutcome> ranged(const Run& run, const Manifest& manifest, const Inventory& inventory,
                                      const std::optional<InstallRecord>& record, PartialArchive& partial,
                                      ArchiveTransfer& transfer, ProgressReporter& progress, ByteRange tail,
                                      bool running) {
  // An archive without a comment ends in a hundred bytes of end records:
  // its last few KiB come first, and the longest tail the records can take
  // only when they are not found there.
  const ByteRange near_end{tail.end - std::min(tail.size(), kNearEnd), tail.end};
  switch (fill(run, transfer, near_end)) {
    case Filled::Held: break;
    case Filled::NotHeld: return std::nullopt;
    case Filled::Stopped: return cancelled(run, partial);
  }
  auto where = locate_directory(partial, near_end);
  if (where) {
    tail = near_end;
  } else if (near_end != tail) {
    switch (fill(run, transfer, tail)) {
      case Filled::Held: break;
      case Filled::NotHeld: return std::nullopt;
      case Filled::Stopped: return cancelled(run, partial);
    }
    where = locate_directory(partial, tail);
  }
  if (!where) return std::nullopt;
  switch (fill(run, transfer, *where)) {
    case Filled::Held: break;
    case Filled::NotHeld: return std::nullopt;
    case Filled::Stopped: return cancelled(run, partial);
  }
  auto directory = read_directory(partial, tail, *where);
  if (!directory) return std::nullopt;
  auto plan_with = [&](const ChunkWork* work, bool chunks_failed) {
    return plan_update({.manifest = manifest, .local = inventory.files, .held = partial.held(),
                        .validator = partial.validator(), .directory = &*directory,
                        .chunked = work ? &work->plan_input : nullptr, .chunks_failed = chunks_failed,
                        .chunk_index_size = work ? work->index_size : 0});
  };
  // Files built from chunks are written at once, so not while the game runs.
  std::optional<ChunkWork> work;
  if (!running && !run.options.no_chunks) {
    work = prepare_chunks(run.client, run.base, run.stop, manifest, inventory.files, run.dir, *directory);
  }
  Plan plan = plan_with(work ? &*work : nullptr, false);
  if (plan.kind != Plan::Kind::Ranged) return std::nullopt;
  // The file is sparse: only the fetched bytes take room.
  if (auto free = free_space(run.temp); free && *free < plan.cost + plan.growth) return std::nullopt;

  std::uint64_t bytes = 0;
  for (const auto& range : plan.fetch) bytes += range.size();
  // The index came before the archive's ranges and counts with them.
  const std::uint64_t index = work ? work->index_size : 0;
  const std::uint64_t total = transfer.received() + bytes;
  if (run.options.note) {
    run.options.note(fmt::format("ranged: {} entries, {} of {}", plan.files, human_size(total),
                                 human_size(manifest.archive.size)));
    if (work && !plan.chunked.empty()) run.options.note(chunk_note(count_chunks(*work, plan)));
  }
  progress.begin(transfer.received(), total, true, index);
  // The entries' ranges go out together, up to the connection cap at once.
  auto got = transfer.fill_all(plan.fetch);
  if (run.stop.stop_requested() || (!got && got.error().kind == ErrorKind::Cancelled)) return cancelled(run, partial);
  if (!got || !*got) return std::nullopt;
  if (run.options.connections && transfer.connections() > 0) run.options.connections(transfer.connections());
  if (plan.fetch.empty() && total > 0) progress.update(total);  // still one report at the end
  (void)partial.save();

  if (running) return outcome::Staged{StagedUpdate{partial.file(), manifest, run.temp, plan.entries}};
  mark_installation(run, manifest, record);
  WrittenFiles built_from_chunks;
  if (work && !plan.chunked.empty()) {
    if (auto built = assemble_chunked(*work, plan, partial.file(), run.dir, manifest.files, built_from_chunks);
        !built) {
      // Chunks that do not add up: those entries are fetched whole.
      if (run.options.note) run.options.note("chunked: refused, fetching the entries whole");
      for (std::size_t i : plan.chunked) partial.drop(directory->entries[i].extent);
      Plan again = plan_with(&*work, true);
      if (again.kind != Plan::Kind::Ranged) return std::nullopt;
      std::uint64_t more = 0;
      for (const auto& range : again.fetch) more += range.size();
      progress.begin(transfer.received(), transfer.received() + more, true, index);
      auto refetched = transfer.fill_all(again.fetch);
      if (run.stop.stop_requested() || (!refetched && refetched.error().kind == ErrorKind::Cancelled)) {
        return cancelled(run, partial);
      }
      if (!refetched || !*refetched) return std::nullopt;
      plan = std::move(again);
    }
  }
  transfer.close();  // temp/ goes once the install completes
  auto installed = install_from_archive(partial.file(), run.dir, manifest.files, inventory, &plan, &built_from_chunks);
  if (!installed) {
    // A bad entry (CRC, sizes) or a file that does not match the manifest:
    // the held bytes are not to be trusted again.
    transfer.discard();
    return std::nullopt;
  }
  return completed(run, manifest, *installed, record);
}

// Stages 3 to 7: plan, transfer, stage or install, record. Up to four
// attempts at the whole archive once a ranged try is out of the question.
DownloadOutcome update(const Run& run, const Manifest& manifest, const Inventory& inventory,
                       const std::optional<InstallRecord>& record, bool running) {
  if (auto made = prepare_temp_dir(run.temp); !made) {
    auto failure = complete_failure(fmt::format("Failed to create temp directory: {}", made.error()));
    emit_complete(run.app, failure);
    return outcome::Failed{std::move(failure)};
  }
  PartialArchive partial = PartialArchive::open(run.temp, manifest.archive);
  ProgressReporter progress(run.app);
  ArchiveTransfer transfer(run.client, run.base, partial, progress, run.stop);
  if (run.stop.stop_requested()) return cancelled(run, partial);

  // What temp/ holds changes with every transfer: each plan reads it afresh.
  auto plan = [&](bool whole_only) {
    return plan_update({.manifest = manifest, .local = inventory.files, .held = partial.held(),
                        .validator = partial.validator(), .whole_archive_only = whole_only});
  };
  const Plan first = plan(run.options.whole_archive);
  if (first.kind == Plan::Kind::ReadDirectory) {
    if (auto done = ranged(run, manifest, inventory, record, partial, transfer, progress, first.tail, running)) {
      return std::move(*done);
    }
  }

  // Fails at once rather than filling the disk; an unknown figure lets the
  // run go on.
  const std::uint64_t need = space_needed(manifest, inventory.files);
  if (auto free = free_space(run.temp); free && *free < need) {
    return failed(run, partial,
                  fmt::format("Not enough disk space: {} needed, {} free", human_size(need), human_size(*free)));
  }

  std::string last_error;
  std::string previous;  // the last attempt's archive MD5 and failure
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    auto got = transfer.whole(plan(true).resume_at, run.options.note);
    if (got && run.options.connections) run.options.connections(transfer.connections());
    // A stopped run is not a failure: no retry, no report, and no
    // half-finished install for an exit to cut short.
    if (run.stop.stop_requested()) return cancelled(run, partial);
    if (!got) {
      last_error = fmt::format("Attempt {}: {}", attempt + 1, got.error().text);
      if (got.error().kind == ErrorKind::Cancelled) break;
    } else if (running) {
      return outcome::Staged{StagedUpdate{partial.file(), manifest, run.temp, {}}};
    } else {
      mark_installation(run, manifest, record);
      auto installed = install_from_archive(partial.file(), run.dir, manifest.files, inventory);
      if (installed) return completed(run, manifest, *installed, record);
      // The next attempt fetches the archive again.
      transfer.discard();
      last_error = std::move(installed.error().text);
    }
    // The same bytes fail the same check the same way: a third copy of an
    // archive that arrived whole twice with one MD5 would not differ.
    if (transfer.digest().empty()) {
      previous.clear();
      continue;
    }
    std::string now = transfer.digest() + '\n' + (got ? last_error : got.error().text);
    if (now == previous) break;
    previous = std::move(now);
  }
  return failed(run, partial, std::move(last_error));
}

}  // namespace

DownloadOutcome report_up_to_date(const AppHandle& app) {
  (void)emit(app, kDownloadProgress, to_json(DownloadProgress{0, 0, 0.0}));
  emit_complete(app, complete_success(0));
  return outcome::UpToDate{};
}

Result<DownloadOutcome> synchronise(const AppHandle& app, http::Client& client, const std::string& base,
                                    const fs::path& install_dir, const std::function<bool()>& client_running,
                                    const SyncOptions& options) {
  const fs::path dir = normal_install_dir(install_dir);
  QUARNEL_TRY(check_install_dir(dir));
  const InstallLock lock = QUARNEL_TRY(InstallLock::acquire(dir, options.on_wait));
  const Run run{app, &client, base, dir, temp_dir_for(dir), options.stop.stop_possible() ? options.stop : app.stop,
                options};

  // 1. The manifest.
  auto text = fetch_manifest_text(client, base, run.stop);
  if (!text && run.stop.stop_requested()) return outcome::Cancelled{};
  if (!text) return fail(std::move(text.error()));
  std::string digest = manifest_digest(*text);

  // 2. The check. Most starts find the installation as the last run left
  // it: the record proves that from one stat per file, without a map of the
  // manifest or of the record. Nothing changes but links that escape.
  sys::MappedFile record_file = map_install_record(dir);
  if (!options.full_hash && record_proves_current(record_file.view(), dir, digest)) {
    auto current = report_up_to_date(app);
    remove_escaping_links(dir);
    return current;
  }
  const Manifest manifest = QUARNEL_TRY(parse_fetched_manifest(*text, std::move(digest)));
  text->clear();
  text->shrink_to_fit();
  if (options.before_changes) QUARNEL_TRY(options.before_changes(manifest));
  const auto record = record_file.view().empty() ? std::nullopt : parse_install_record(record_file.view());
  record_file = sys::MappedFile();  // Windows replaces no file while it is mapped
  const Inventory inventory = check(dir, record, options.full_hash);
  if (!needs_update(manifest.files, inventory.files)) {
    (void)write_install_record(dir, manifest, &inventory, &record);
    remove_escaping_links(dir);
    return report_up_to_date(app);
  }

  // 3 to 7. The process table is read only when an update is needed; while
  // the game runs nothing in the installation is touched.
  const bool running = client_running();
  if (!running) (void)clean_orphaned_files(dir, manifest.files);
  auto result = update(run, manifest, inventory, record, running);
  // Also when nothing was extracted: links from earlier releases count too.
  // An install has swept them already, at the end of its extraction.
  if (!std::holds_alternative<outcome::Completed>(result)) remove_escaping_links(dir);
  return result;
}

Result<DownloadComplete> apply_staged_update(const AppHandle& app, StagedUpdate staged, const fs::path& install_dir,
                                             const ArchiveSource& source) {
  const fs::path dir = normal_install_dir(install_dir);
  const InstallLock lock = QUARNEL_TRY(InstallLock::acquire(dir));
  const Run run{app, source.client, source.base, dir, staged.temp_dir, app.stop, kNoOptions};
  const Manifest& manifest = staged.manifest;
  const auto record = read_install_record(dir);
  (void)clean_orphaned_files(dir, manifest.files);

  DownloadOutcome result;
  if (staged.entries.empty()) {
    // The whole archive, as it was verified when staged.
    mark_installation(run, manifest, record);
    auto installed = install_from_archive(staged.archive_path, dir, manifest.files, {});
    if (installed) {
      result = completed(run, manifest, *installed, record);
    } else {
      auto failure = complete_failure(std::move(installed.error().text));
      emit_complete(app, failure);
      result = outcome::Failed{std::move(failure)};
    }
  } else {
    // The installation may have changed since the staging: it is checked
    // again, and the plan takes what the staged entries no longer cover.
    const Inventory inventory = check(dir, record, false);
    if (!needs_update(manifest.files, inventory.files)) {
      result = completed(run, manifest, inventory, record);
    } else {
      result = update(run, manifest, inventory, record, /*running=*/false);
    }
  }
  remove_escaping_links(dir);
  if (auto* done = std::get_if<outcome::Completed>(&result)) return std::move(done->complete);
  if (auto* failure = std::get_if<outcome::Failed>(&result)) return std::move(failure->complete);
  return complete_failure("Operation cancelled");
}

}  // namespace quarnel
