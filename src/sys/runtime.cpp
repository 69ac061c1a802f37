#include "sys/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace quarnel::runtime {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t min_threads = 1;
  std::size_t max_threads = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

namespace {

constexpr auto kIdleLinger = std::chrono::seconds(5);

void worker(std::shared_ptr<ThreadPool::State> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->queue.empty()) {
      ++s->idle;
      bool woke = s->wake.wait_for(lock, kIdleLinger, [&] { return !s->queue.empty(); });
      --s->idle;
      if (!woke && s->threads > s->min_threads) {
        --s->threads;
        return;
      }
      if (!woke) continue;
    }
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // destroy captures outside the lock
    lock.lock();
  }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->min_threads = min_threads;
  state_->max_threads = std::max<std::size_t>(max_threads, std::max<std::size_t>(min_threads, 1));
}

void ThreadPool::post(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // Grow when the queued work outnumbers idle threads.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(worker, state_).detach();
  } else {
    state_->wake.notify_one();
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

namespace {
std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

// Deliberately leaked: detached workers may still use them while the process
// exits.
ThreadPool& task_pool() {
  static auto* pool = new ThreadPool(cores(), 256);
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool(0, 512);
  return *pool;
}

ThreadPool& compute_pool() {
  static auto* pool = new ThreadPool(cores(), cores());
  return *pool;
}

void spawn(std::function<void()> task) { task_pool().post(std::move(task)); }

}  // namespace quarnel::runtime
