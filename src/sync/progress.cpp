/*
 * Decides when a download report is due, words byte counts for people, and emits reports with an
 * average speed. begin() sets the marks that update() measures against, and update() does nothing
 * while active_ is false.
 */
#include "sync/progress.hpp"

#include <fmt/core.h>

#include "sync/records.hpp"

namespace quarnel {

bool should_report_progress(std::uint64_t received, std::uint64_t last_reported, std::uint64_t total) {
  return received - last_reported > 65535 || received == total;
}

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // The loop stops at TiB, the last unit. 1536 bytes give "1.5 KiB".
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

void ProgressReporter::begin(std::uint64_t received, std::uint64_t total, bool changes, std::uint64_t aside) {
  active_ = true;
  changes_ = changes;
  aside_ = aside;
  total_ = total + aside;
  // Bytes present at the start go into both marks, so they count neither towards the next report's
  // step nor towards the speed.
  base_ = last_ = received + aside;
  started_ = std::chrono::steady_clock::now();
}

void ProgressReporter::update(std::uint64_t counted) {
  const std::uint64_t received = counted + aside_;
  if (!active_ || !should_report_progress(received, last_, total_)) return;
  last_ = received;
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  double speed = elapsed.count() > 0 ? static_cast<double>(received - base_) / elapsed.count() : 0.0;
  (void)emit(app_, kDownloadProgress, to_json(DownloadProgress{received, total_, speed, changes_}));
}

}  // namespace quarnel
