#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sys/runtime.hpp"

namespace quarnel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockedTasksDoNotStarveANewOne) {
  // More tasks than cores wait on a gate; one more task must still run.
  const int blocked = static_cast<int>(std::thread::hardware_concurrency()) + 2;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> started{0};
  ThreadPool tasks(cores(), kMaxTaskThreads);
  for (int i = 0; i < blocked; ++i) {
    tasks.post([opened, &started] {
      ++started;
      opened.wait();
    });
  }
  std::promise<void> quick;
  tasks.post([&quick] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(10s), std::future_status::ready);
  gate.set_value();
}

TEST(Runtime, SubmittedJobsReturnValues) {
  ThreadPool pool(1, 4);
  auto a = submit(pool, [] { return 40; });
  auto b = submit(pool, [] { return std::string("md5"); });
  EXPECT_EQ(a.get() + 2, 42);
  EXPECT_EQ(b.get(), "md5");
}

TEST(Runtime, DestroyingAPoolRunsWhatIsQueuedAndJoinsItsThreads) {
  std::atomic<int> done{0};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    ThreadPool pool(1, 1);
    // The one thread is held, so the rest wait in the queue.
    pool.post([opened, &done] {
      opened.wait();
      ++done;
    });
    for (int i = 0; i < 5; ++i) pool.post([&done] { ++done; });
    gate.set_value();
  }
  // Every job ran and nothing runs any more: no thread outlives the pool.
  EXPECT_EQ(done.load(), 6);
}

TEST(Runtime, SemaphoreBoundsJobsInFlight) {
  Semaphore permits(3);
  std::atomic<int> in_flight{0}, peak{0};
  std::vector<std::future<void>> jobs;
  ThreadPool pool(0, 8);
  for (int i = 0; i < 24; ++i) {
    jobs.push_back(submit(pool, [&] {
      permits.acquire();
      int now = ++in_flight;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --in_flight;
      permits.release();
    }));
  }
  for (auto& j : jobs) j.get();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);  // the pool did run jobs side by side
}

TEST(Runtime, TryLockDoesNotWait) {
  TryLock lock;
  ASSERT_TRUE(lock.try_lock());
  auto other = std::async(std::launch::async, [&] { return lock.try_lock(); });
  EXPECT_FALSE(other.get());
  lock.unlock();
  auto again = std::async(std::launch::async, [&] {
    bool got = lock.try_lock();
    if (got) lock.unlock();
    return got;
  });
  EXPECT_TRUE(again.get());
}

}  // namespace
}  // namespace quarnel::runtime
