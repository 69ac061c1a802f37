// quarnelctl sync --cdn URL --dir DIR [--adopt] [--whole-archive]
// [--no-chunks] [--limit-rate RATE] [--ca-file PEM]: one
// synchronisation run without the window, taking start_download's decisions
// with URL as the base address and DIR as the installation directory. It
// says in one line which way the archive came ("ranged: ...", "whole
// archive", "resumed at ...") and, once it is in, how many connections
// carried it ("connections: 4"), and for large files rebuilt from chunks
// how many chunks travelled ("chunked: 3 of 8,200 chunks, 241 KiB of
// 512 MiB"); --whole-archive never fetches only the changed entries,
// --no-chunks fetches changed entries whole; --limit-rate caps the transfer at RATE bytes per second
// (K and M suffixes), as the window's download limit does; --ca-file trusts
// a private certificate authority (a staging host) instead of the system
// store. Unlike the window's own
// directory, DIR may be anything, so a directory that never held an
// installation is refused unless --adopt is given.
#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "commands/download.hpp"
#include "tools/quarnelctl/interrupt_watch.hpp"
#include "sync/progress.hpp"
#include "sync/run.hpp"
#include "platform/running.hpp"
#include "net/http_client.hpp"
#include "tools/quarnelctl/base_address.hpp"
#include "tools/quarnelctl/cli.hpp"
#include "tools/quarnelctl/subcommands.hpp"
#include "tools/quarnelctl/sync_guard.hpp"

namespace quarnel::ctl {

namespace {

// Draws the download's progress: a redrawn bar on a terminal, otherwise a
// plain line per whole percent, so logs stay short.
class ProgressView {
 public:
  explicit ProgressView(bool terminal) : terminal_(terminal) {}

  void on_event(const std::string& event, const std::string& payload) {
    if (event != "download-progress") return;
    Json p = Json::parse(payload, nullptr, false);
    if (!p.is_object()) return;
    auto received = p.value("received", std::uint64_t{0});
    auto total = p.value("total", std::uint64_t{0});
    double speed = p["speed"].is_number() ? p["speed"].get<double>() : 0.0;
    if (total == 0) return;  // the up-to-date report
    std::lock_guard lock(mutex_);
    if (received < last_received_) percent_ = -1;  // a retry starts again at 0
    last_received_ = received;
    int percent = static_cast<int>(received * 100 / total);
    if (terminal_) {
      auto now = std::chrono::steady_clock::now();
      if (received != total && now - last_draw_ < std::chrono::milliseconds(100)) return;
      last_draw_ = now;
      constexpr int kWidth = 30;
      int filled = std::min(kWidth, percent * kWidth / 100);
      std::string eta = speed > 0 ? fmt::format("{:.0f}s", static_cast<double>(total - std::min(received, total)) / speed) : "--";
      std::fprintf(stdout, "\r[%s%s] %3d%% %s / %s  %s/s  ETA %s\x1b[K", std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, '.').c_str(), percent, human_size(received).c_str(),
                   human_size(total).c_str(), human_size(static_cast<std::uint64_t>(speed)).c_str(), eta.c_str());
      std::fflush(stdout);
      drawn_ = true;
    } else if (percent != percent_) {
      percent_ = percent;
      std::fprintf(stdout, "downloaded %llu of %llu bytes (%d%%), %s/s\n",
                   static_cast<unsigned long long>(received), static_cast<unsigned long long>(total),
                   percent, human_size(static_cast<std::uint64_t>(speed)).c_str());
      std::fflush(stdout);
    }
  }

  // A line of its own, also on a terminal where the bar is being redrawn.
  void note(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (terminal_ && drawn_) std::fputc('\n', stdout);
    drawn_ = false;
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }

  void finish() {
    std::lock_guard lock(mutex_);
    if (terminal_ && drawn_) std::fputc('\n', stdout);
  }

 private:
  bool terminal_;
  std::mutex mutex_;
  bool drawn_ = false;
  int percent_ = -1;
  std::uint64_t last_received_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

// The address the launcher fetches the archive from.
std::string archive_url(const std::string& base, const ArchiveEntry& archive) {
  return fmt::format("{}/{}?hash={}", base, http::percent_encode(archive.name), http::percent_encode(archive.hash));
}

int last_line(const std::string& text, int status) {
  std::fprintf(stdout, "%s\n", text.c_str());
  return status;
}

// The failure as the window words it, last, after the tool's own hint.
int failure_line(const std::string& text, const std::string& cdn) {
  if (auto hint = failure_hint(text, cdn); !hint.empty()) std::fprintf(stdout, "%s\n", hint.c_str());
  return last_line(text, 1);
}

}  // namespace

int sync(Args args) {
  CLI::App cli{"One synchronisation run without the window, taking start_download's decisions with URL as the "
               "base address and DIR as the installation folder.",
               "quarnelctl sync"};
  style(cli);
  std::string cdn, dir;
  bool adopt = false;
  bool whole_archive = false;
  bool no_chunks = false;
  std::string rate, ca_file;
  cli.add_option("--cdn", cdn, "the base address: the folder holding manifest.json")->required();
  cli.add_option("--dir", dir, "the installation folder")->required();
  cli.add_flag("--adopt", adopt, "sync a folder that never held an installation (its unlisted files are deleted)");
  cli.add_flag("--whole-archive", whole_archive, "always fetch the whole archive, never only the changed entries");
  cli.add_flag("--no-chunks", no_chunks, "fetch a changed entry whole even when a chunk index offers its changed chunks");
  cli.add_option("--limit-rate", rate,
                 "at most RATE bytes per second: K or M for KiB or MiB, at least 4K (0: no limit)")
      ->type_name("RATE");
  cli.add_option("--ca-file", ca_file,
                 "trust the certificate authorities in this PEM file instead of the system's (a staging host)")
      ->type_name("PEM")
      ->check(CLI::ExistingFile);
  if (auto stop = parse(cli, args)) return *stop;
  if (cdn.empty() || dir.empty()) return usage_error(cli, "--cdn and --dir need a value");
  std::optional<std::uint64_t> limit;
  if (!rate.empty() || cli.count("--limit-rate") > 0) {
    limit = http::parse_rate(rate);
    if (!limit || (*limit != 0 && *limit < download::kMinDownloadLimit)) {
      return usage_error(cli, "--limit-rate RATE: bytes per second, K or M for KiB or MiB, at least 4K (0: no limit), not `" + rate + "`");
    }
  }
  cdn = understood_base(cdn);

  ProgressView view(isatty(STDOUT_FILENO) == 1);
  AppHandle app{[&view](const std::string& event, const std::string& payload) { view.on_event(event, payload); }, {}};
  auto client = http::make_client();
  if (!client) return last_line(client.error().text, 1);
  if (limit) http::rate_limiter(**client).set_rate(*limit);
  if (!ca_file.empty()) http::set_ca_file(ca_file);

  InterruptWatch interrupt;
  SyncOptions hooks;
  hooks.stop = interrupt.token();
  hooks.whole_archive = whole_archive;
  hooks.no_chunks = no_chunks;
  hooks.note = [&view](const std::string& line) { view.note(line); };
  hooks.connections = [&view](int n) { view.note(fmt::format("connections: {}", n)); };
  hooks.on_wait = [&dir] {
    std::fprintf(stdout, "waiting for another run on %s to finish\n", dir.c_str());
    std::fflush(stdout);
  };
  // The failure texts are the window's and do not name the archive; an
  // operator needs its address, so the tool adds a line of its own.
  std::string archive_address;
  hooks.before_changes = [&](const Manifest& m) -> Result<void> {
    archive_address = archive_url(cdn, m.archive);
    if (adopt) return {};
    return check_sync_target(dir, m);
  };
  auto result = synchronise(app, **client, cdn, dir, download::is_client_running, hooks);
  view.finish();
  // 128 + SIGINT, as a shell reports a command ended by Ctrl-C; a run that
  // finished before the stop took hold reports its own outcome.
  if (interrupt.interrupted() && (!result || std::holds_alternative<outcome::Failed>(*result) ||
                                  std::holds_alternative<outcome::Cancelled>(*result))) {
    return last_line("interrupted: the run was stopped", 130);
  }
  if (!result) return failure_line(result.error().text, cdn);
  if (std::holds_alternative<outcome::UpToDate>(*result)) return last_line("up to date", 0);
  if (auto* done = std::get_if<outcome::Completed>(&*result)) {
    return last_line(fmt::format("installed {} files", done->complete.files_downloaded), 0);
  }
  if (auto* staged = std::get_if<outcome::Staged>(&*result)) {
    return last_line(fmt::format("the game client is running: the update is left in {} and not installed",
                                 staged->update.archive_path.string()),
                     1);
  }
  if (std::holds_alternative<outcome::Cancelled>(*result)) return last_line("cancelled", 1);
  if (!archive_address.empty()) std::fprintf(stdout, "archive: %s\n", archive_address.c_str());
  return failure_line(download::failure_text(std::get<outcome::Failed>(*result).complete.errors), cdn);
}

}  // namespace quarnel::ctl
