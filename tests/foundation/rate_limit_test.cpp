// The download limit's bucket and the rate option's syntax. No test here
// waits for the clock: a stopped token makes take() count and return at once,
// and the debt it leaves is read back.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stop_token>

#include "net/rate_limit.hpp"

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;

std::stop_token stopped() {
  static std::stop_source source = [] {
    std::stop_source s;
    s.request_stop();
    return s;
  }();
  return source.get_token();
}

TEST(RateLimiter, WithoutALimitNothingIsCountedOrWaitedFor) {
  RateLimiter limiter;
  EXPECT_TRUE(limiter.take(1 << 30, {}));
  EXPECT_EQ(limiter.debt(RateLimiter::Clock::now()), RateLimiter::Clock::duration::zero());
}

TEST(RateLimiter, BytesOfEveryTransferAddToOneDebt) {
  RateLimiter limiter;
  limiter.set_rate(1024);
  // Two connections of one transfer, 5 KiB each: 10 s at 1 KiB/s together.
  auto a = std::async(std::launch::async, [&] { return limiter.take(5 * 1024, stopped()); });
  auto b = std::async(std::launch::async, [&] { return limiter.take(5 * 1024, stopped()); });
  EXPECT_FALSE(a.get()) << "a stop ends the wait";
  EXPECT_FALSE(b.get());
  auto debt = limiter.debt(RateLimiter::Clock::now());
  // Less the 100 ms a transfer may run ahead after an idle spell.
  EXPECT_GT(debt, 9s);
  EXPECT_LE(debt, 10s);
}

TEST(RateLimiter, ANewRateReleasesWaitersAndStartsAfresh) {
  RateLimiter limiter;
  limiter.set_rate(4096);
  std::stop_source never;
  // A minute of debt; only the change of rate can end this wait (a hang guard below).
  auto waiting = std::async(std::launch::async, [&] { return limiter.take(60 * 4096, never.get_token()); });
  while (limiter.debt(RateLimiter::Clock::now()) == RateLimiter::Clock::duration::zero()) std::this_thread::yield();
  limiter.set_rate(0);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(limiter.rate(), 0u);
  EXPECT_EQ(limiter.debt(RateLimiter::Clock::now()), RateLimiter::Clock::duration::zero());

  limiter.set_rate(2048);
  EXPECT_FALSE(limiter.take(2048, stopped()));
  EXPECT_LE(limiter.debt(RateLimiter::Clock::now()), 1s) << "the old debt was forgiven";
}

TEST(ParseRate, Forms) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> rate;
  };
  for (const auto& c : std::vector<Case>{{"65536", 65536},
                                         {"0", 0},
                                         {"500K", 500 * 1024},
                                         {"500k", 500 * 1024},
                                         {"2M", 2 * 1024 * 1024},
                                         {"2m", 2 * 1024 * 1024},
                                         {"", std::nullopt},
                                         {"K", std::nullopt},
                                         {"1.5M", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"10G", std::nullopt},
                                         {" 10", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {"9007199254740993", std::nullopt}}) {
    EXPECT_EQ(parse_rate(c.text), c.rate) << c.text;
  }
}

}  // namespace
}  // namespace quarnel::http
