#pragma once
// What a synchronisation tells while it transfers: progress events, the
// line saying which way the archive came, and sizes in words.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "sys/events.hpp"

namespace quarnel {

// Told, once per transfer, which way it went: "whole archive",
// "resumed at 80.1 MiB" or "ranged: 3 entries, 61.2 KiB of 161.3 MiB".
using PathNote = std::function<void(const std::string&)>;

// One "download-progress" event per more than 65535 new bytes, and one when
// the transfer is complete.
bool should_report_progress(std::uint64_t received, std::uint64_t last_reported, std::uint64_t total);

// "1.5 MiB", "512 bytes".
std::string human_size(std::uint64_t bytes);

class ProgressReporter {
 public:
  explicit ProgressReporter(AppHandle app) : app_(std::move(app)) {}
  // A new transfer: `received` bytes of `total` are already counted; the
  // rate is taken from now on. `changes`: only changed entries are fetched.
  // `aside`: bytes this run fetched outside the transfer (a chunk index),
  // added to both, and to every count update() is given.
  void begin(std::uint64_t received, std::uint64_t total, bool changes = false, std::uint64_t aside = 0);
  // Nothing is reported before the first begin().
  void update(std::uint64_t received);

 private:
  AppHandle app_;
  bool active_ = false;
  bool changes_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t last_ = 0;
  std::uint64_t aside_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quarnel
