#pragma once
// The task runtime: thread pools for command tasks and for CPU-bound leaf
// jobs (hashing).
//
// Command tasks block on network and disk, so their pool keeps one thread per
// core but grows while every thread is busy; otherwise two long
// synchronisation runs would starve a quick `get_graphics_engine`. Compute
// jobs (hashing) use a fixed pool with one thread per core and must never
// wait on other jobs, so tasks that wait on them can never deadlock.
//
// A pool belongs to whoever created it (the application, quarnelctl, a run's
// inventory, a test); destroying it runs what is still queued and joins its
// threads. The window's application is never destroyed: closing it abandons
// whatever still runs.
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <type_traits>

namespace quarnel::runtime {

class ThreadPool {
 public:
  // Keeps `min_threads` alive; adds threads up to `max_threads` while every
  // thread is busy; extra threads leave after a few idle seconds.
  ThreadPool(std::size_t min_threads, std::size_t max_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs the queued jobs, then stops and joins every thread.
  ~ThreadPool();

  void post(std::function<void()> job);
  std::size_t thread_count() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// One thread per core.
std::size_t cores();

// Runs `work(from, to)` over [0, count) in slices, one per core but none of
// fewer than `min_per_thread` items, the first slice on the calling thread;
// returns once every slice is done. For lookups that each wait on the
// kernel, where a pool's hand-over would cost more than it saves. A slice
// whose thread cannot be started runs on the calling thread. `work` must not
// throw.
void run_sliced(std::size_t count, std::size_t min_per_thread,
                const std::function<void(std::size_t from, std::size_t to)>& work);

// The fewest path lookups (a stat each) worth a thread of their own: below
// it, starting the thread costs more than the lookups it would take over.
inline constexpr std::size_t kLookupsPerThread = 2048;

// How far a command-task pool grows while all its threads are busy.
inline constexpr std::size_t kMaxTaskThreads = 256;

// Runs `f` on the pool; the caller may wait on the future.
template <class F>
auto submit(ThreadPool& pool, F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  pool.post([task] { (*task)(); });
  return fut;
}

using Semaphore = std::counting_semaphore<>;

// A lock that one caller can try without waiting, as `start_game` does while
// a staged update is being written.
class TryLock {
 public:
  bool try_lock() { return mutex_.try_lock(); }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace quarnel::runtime
