#pragma once
// The download limit: one token bucket shared by every transfer of a client,
// so it caps the total however many connections a transfer opens. The rate
// can change while transfers run; a rate of 0 is no limit.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

namespace quarnel::http {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes per second; 0 lifts the limit. Transfers waiting on the old rate
  // stop waiting and go on at the new one.
  void set_rate(std::uint64_t bytes_per_second);
  std::uint64_t rate() const;

  // Counts `bytes` that have just arrived and waits, on the calling thread,
  // until they fit the rate. False when `stop` was requested meanwhile.
  bool take(std::uint64_t bytes, const std::stop_token& stop);

  // How far ahead of the clock the bytes counted so far reach: 0 when they
  // are paid for. For tests.
  Clock::duration debt(Clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t rate_ = 0;
  std::uint64_t generation_ = 0;  // moves with every rate change
  Clock::time_point paid_until_{};
};

// "500K", "2M", "65536": bytes per second, K and M (either case) being
// 1024 and 1024²; nothing for anything else, or a figure past 2^53.
std::optional<std::uint64_t> parse_rate(std::string_view text);

}  // namespace quarnel::http
