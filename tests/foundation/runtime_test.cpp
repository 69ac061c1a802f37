#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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

// Every item is worked on exactly once, whatever the count and the slice
// floor, and no more threads are used than cores or than the floor allows.
TEST(Runtime, SlicedWorkCoversEveryItemOnce) {
  struct Row {
    std::size_t count, min_per_thread;
  };
  for (const Row row : {Row{0, 2048}, Row{1, 2048}, Row{2047, 2048}, Row{4096, 2048}, Row{4097, 2048},
                        Row{100000, 2048}, Row{7, 0}, Row{7, 1}}) {
    SCOPED_TRACE(::testing::Message() << row.count << " items, at least " << row.min_per_thread << " a thread");
    std::vector<std::atomic<int>> seen(row.count);
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    run_sliced(row.count, row.min_per_thread, [&](std::size_t from, std::size_t to) {
      ASSERT_LE(from, to);
      ASSERT_LE(to, row.count);
      for (std::size_t i = from; i < to; ++i) ++seen[i];
      std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < row.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    const std::size_t floor = std::max<std::size_t>(1, row.min_per_thread);
    EXPECT_LE(threads.size(), std::min(cores(), std::max<std::size_t>(1, row.count / floor)));
    EXPECT_NE(std::find(threads.begin(), threads.end(), std::this_thread::get_id()), threads.end())
        << "one slice runs on the caller";
  }
}

}  // namespace
}  // namespace quarnel::runtime
