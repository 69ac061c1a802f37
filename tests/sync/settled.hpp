// Files on disk seen as settled: the stat cache's clock moved ten seconds
// ahead, as when a record is read at a later start.
#pragma once

#include <time.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "sync/install_record.hpp"
#include "sync/inventory.hpp"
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

// Records `manifest` as installed in `dir`, as a run that found it so would,
// with every stat settled.
inline void record_settled(const quarnel::fs::path& dir, const quarnel::Manifest& manifest) {
  ClockAhead later;
  quarnel::Inventory seen = quarnel::take_inventory(dir, {.keep_stats = true});
  ASSERT_TRUE(quarnel::write_install_record(dir, manifest, &seen));
}

}  // namespace disktest
