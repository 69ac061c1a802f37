// Moves the stat cache's clock ten seconds ahead while alive: everything on
// disk then looks long settled, as it does when a record is read at a later
// start.
#pragma once

#include <time.h>

#include <cstdint>

#include "sync/stat_cache.hpp"

namespace disktest {

inline std::int64_t real_now() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct ClockAhead {
  ClockAhead() { quarnel::set_clock_for_tests([] { return real_now() + 10'000'000'000; }); }
  ~ClockAhead() { quarnel::set_clock_for_tests({}); }
  ClockAhead(const ClockAhead&) = delete;
  ClockAhead& operator=(const ClockAhead&) = delete;
};

}  // namespace disktest
