#include "net/rate_limit.hpp"

#include <algorithm>
#include <thread>

namespace quarnel::http {

namespace {

// After an idle spell a transfer may run ahead by this much, no more: a
// limit averaged over a long quiet time would allow a burst at full speed.
constexpr auto kBurst = std::chrono::milliseconds(100);
// Waits are cut into slices so a stop or a new rate is seen soon.
constexpr auto kSlice = std::chrono::milliseconds(50);

}  // namespace

void RateLimiter::set_rate(std::uint64_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  if (bytes_per_second == rate_) return;
  rate_ = bytes_per_second;
  ++generation_;
  paid_until_ = Clock::now();
}

std::uint64_t RateLimiter::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

RateLimiter::Clock::duration RateLimiter::debt(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return paid_until_ > now ? paid_until_ - now : Clock::duration::zero();
}

bool RateLimiter::take(std::uint64_t bytes, const std::stop_token& stop) {
  Clock::time_point due;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (rate_ == 0) return true;
    const auto now = Clock::now();
    paid_until_ = std::max(paid_until_, now - kBurst);
    // In nanoseconds: a chunk of 64 KiB at 1 KiB/s is a minute, far from overflowing.
    paid_until_ += std::chrono::nanoseconds(bytes * 1'000'000'000ULL / rate_);
    due = paid_until_;
    generation = generation_;
  }
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto now = Clock::now();
    if (now >= due) return true;
    {
      std::lock_guard lock(mutex_);
      if (generation_ != generation) return true;  // counted afresh at the new rate
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kSlice));
  }
}

std::optional<std::uint64_t> parse_rate(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    const char last = text.back();
    if (last == 'k' || last == 'K') unit = 1024;
    if (last == 'm' || last == 'M') unit = 1024 * 1024;
    if (unit != 1) text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > (std::uint64_t{1} << 53) / unit) return std::nullopt;
  return value * unit;
}

}  // namespace quarnel::http
