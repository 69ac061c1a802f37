// quarnelctl sync --cdn URL --dir DIR: one synchronisation run without the
// window, taking start_download's decisions with URL as the base address and
// DIR as the installation directory.
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "commands/download.hpp"
#include "platform/running.hpp"
#include "net/http_client.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace quarnel::ctl {

namespace {

std::string human_bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bytes, units[unit]);
}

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
                   std::string(kWidth - filled, '.').c_str(), percent, human_bytes(received).c_str(),
                   human_bytes(total).c_str(), human_bytes(speed).c_str(), eta.c_str());
      std::fflush(stdout);
      drawn_ = true;
    } else if (percent != percent_) {
      percent_ = percent;
      std::fprintf(stdout, "downloaded %llu of %llu bytes (%d%%), %s/s\n",
                   static_cast<unsigned long long>(received), static_cast<unsigned long long>(total),
                   percent, human_bytes(speed).c_str());
      std::fflush(stdout);
    }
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

int last_line(const std::string& text, int status) {
  std::fprintf(stdout, "%s\n", text.c_str());
  return status;
}

}  // namespace

int sync(Args args) {
  std::string cdn, dir;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--cdn") cdn = args[i + 1];
    else if (args[i] == "--dir") dir = args[i + 1];
    else cdn.clear(), dir.clear(), i = args.size();
  }
  if (args.size() != 4 || cdn.empty() || dir.empty()) {
    std::fprintf(stderr, "usage: quarnelctl sync --cdn URL --dir DIR\n");
    return 2;
  }

  ProgressView view(isatty(STDOUT_FILENO) == 1);
  AppHandle app{[&view](const std::string& event, const std::string& payload) { view.on_event(event, payload); }, {}};
  auto client = http::client();
  if (!client) return last_line(client.error().text, 1);

  auto result = download::synchronise(app, **client, cdn, dir, download::is_client_running);
  view.finish();
  if (!result) return last_line(result.error().text, 1);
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
  return last_line(download::failure_text(std::get<outcome::Failed>(*result).complete.errors), 1);
}

}  // namespace quarnel::ctl
