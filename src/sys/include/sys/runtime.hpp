#pragma once
// The task runtime: where command tasks, blocking file work and CPU-bound
// leaf jobs (hashing) run.
//
// Command tasks block on network and disk, so their pool keeps one thread per
// core but grows while every thread is busy; otherwise two long
// synchronisation runs would starve a quick `get_graphics_engine`. Blocking
// file work goes to a second elastic pool. Compute jobs (hashing) use a fixed
// pool with one thread per core and must never wait on other jobs, so tasks
// that wait on them can never deadlock the runtime.
//
// The pools live until the process ends; nothing joins them at exit, since a
// closing window abandons whatever is still running.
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

  void post(std::function<void()> job);
  std::size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

ThreadPool& task_pool();
ThreadPool& blocking_pool();
ThreadPool& compute_pool();

// Runs a command task to completion on its own; nobody keeps a handle.
void spawn(std::function<void()> task);

namespace detail {
template <class F, class Pool>
auto submit(Pool& pool, F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  pool.post([task] { (*task)(); });
  return fut;
}
}  // namespace detail

// Blocking file work (reading, extracting); the caller may wait on the future.
template <class F>
auto spawn_blocking(F&& f) {
  return detail::submit(blocking_pool(), std::forward<F>(f));
}

// Short CPU-bound leaf jobs such as hashing one file. A compute job must not
// wait on any other job.
template <class F>
auto spawn_compute(F&& f) {
  return detail::submit(compute_pool(), std::forward<F>(f));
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
