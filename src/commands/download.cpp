#include "commands/download.hpp"

#include <fmt/core.h>

#include <mutex>

#include "platform/dirs.hpp"
#include "commands/args.hpp"
#include "platform/running.hpp"
#include "sync/run.hpp"

namespace quarnel::download {

namespace {

// A pause waits this long for the run to save what it received and end.
constexpr std::chrono::milliseconds kPauseWait{10000};

// What every command of this file starts with, under the run turn: where
// the installation is and the client to reach the server.
struct Target {
  fs::path install_dir;
  std::string base;
  http::Client* client = nullptr;
};

Result<Target> target(Core& core) {
  auto install_dir = QUARNEL_TRY(platform::client_install_dir());
  auto base = QUARNEL_TRY(platform::get_cdn_url());
  auto client = QUARNEL_TRY(core.client());
  return Target{std::move(install_dir), std::move(base), client};
}

// A synchronisation and its answer to the page; the caller holds the turn.
Outcome synchronise_now(const AppHandle& app, Core& core, const Target& to, bool full_hash) {
  RunStop::Scope pausable(core.run_stop(), app.stop);
  auto result = synchronise(app, *to.client, to.base, to.install_dir, is_client_running,
                            {.stop = pausable.token(), .full_hash = full_hash});
  if (!result) return fail(std::move(result.error()));
  if (auto* staged = std::get_if<outcome::Staged>(&*result)) {
    auto& slot = core.staged();
    std::lock_guard lock(slot.lock);
    slot.update = std::move(staged->update);  // a newer staged update replaces the older
    (void)emit(app, kUpdateStaged, OrderedJson(nullptr));
    return Json(nullptr);
  }
  if (auto* failed = std::get_if<outcome::Failed>(&*result)) return fail(failure_text(failed->complete.errors));
  if (std::holds_alternative<outcome::Cancelled>(*result)) return fail("Operation cancelled", ErrorKind::Cancelled);
  return Json(nullptr);
}

}  // namespace

bool wait_for_runs(Core& core, std::chrono::milliseconds limit) { return core.turn().wait_free(limit); }

std::string failure_text(const std::vector<std::string>& errors) {
  if (errors.empty()) return "Download failed";
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "; ";
    text += e;
  }
  return text;
}

Outcome start_download(const AppHandle& app, Core& core) {
  std::lock_guard turn(core.turn());
  auto to = target(core);
  if (!to) return fail(std::move(to.error()));
  return synchronise_now(app, core, *to, false);
}

Outcome repair_client(const AppHandle& app, Core& core) {
  std::lock_guard turn(core.turn());
  auto to = target(core);
  if (!to) return fail(std::move(to.error()));
  if (is_client_running()) {
    return fail("The game client is currently running. Please close it before repairing.");
  }
  {
    auto& slot = core.staged();
    std::lock_guard lock(slot.lock);
    slot.update.reset();
  }
  std::error_code ec;
  if (fs::exists(to->install_dir, ec)) {
    fs::remove_all(to->install_dir, ec);
    if (ec) return fail(fmt::format("Failed to delete game files: {}", ec.message()));
  }
  // A repair trusts nothing remembered about the files.
  return synchronise_now(app, core, *to, true);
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
  std::lock_guard turn(core.turn());
  auto install_dir = platform::client_install_dir();
  if (!install_dir) return put_back(std::move(install_dir.error()));
  // Only a file changed since the staging needs the server; without its
  // address or a client the rest is still installed.
  ArchiveSource source;
  if (auto base = platform::get_cdn_url(); base) source.base = std::move(*base);
  if (auto client = core.client(); client) source.client = *client;
  auto done = apply_staged_update(app, std::move(*taken), *install_dir, source);
  if (!done) return put_back(std::move(done.error()));
  if (done->success) return Json(nullptr);
  return fail(failure_text(done->errors));
}

bool pause_download(Core& core, std::chrono::milliseconds limit) {
  if (!core.run_stop().pause()) return false;
  // Answered once the run has ended, so what it received is saved by then.
  (void)core.turn().wait_free(limit);
  return true;
}

Result<void> set_download_limit(Core& core, std::uint64_t bytes_per_second) {
  if (bytes_per_second != 0 && bytes_per_second < kMinDownloadLimit) {
    return fail(fmt::format("A download limit must be 0 (none) or at least {} bytes per second", kMinDownloadLimit));
  }
  auto client = QUARNEL_TRY(core.client());
  http::rate_limiter(*client).set_rate(bytes_per_second);
  return {};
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
      Command{"pause_download", Execution::Task,
              [&core](const AppHandle&, const CallArgs&) -> Outcome {
                return Json(pause_download(core, kPauseWait));
              }},
      Command{"set_download_limit", Execution::Task,
              [&core](const AppHandle&, const CallArgs& args) -> Outcome {
                auto value = QUARNEL_TRY(decode_arg<Json>(args, "set_download_limit", "bytesPerSecond"));
                if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
                  return fail(
                      "invalid args `bytesPerSecond` for command `set_download_limit`: expected a whole number of "
                      "bytes per second, 0 for none");
                }
                QUARNEL_TRY(set_download_limit(core, value.get<std::uint64_t>()));
                return Json(nullptr);
              }},
  };
}

}  // namespace quarnel::download
