#include "sys/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace quarnel::runtime {

struct ThreadPool::State {
  std::mutex mutex;
  // Plain flags rather than stop tokens: with the MinGW toolchain a stop
  // callback's hand-over between threads can miss its wake-up and hang.
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t min_threads = 1;
  std::size_t max_threads = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;  // set by the destructor
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::jthread> workers;
  // Workers that left after idling; a thread cannot join itself, so the next
  // post or the destructor joins them.
  std::vector<std::jthread> retired;
};

namespace {

constexpr auto kIdleLinger = std::chrono::seconds(5);

void worker(ThreadPool::State& s, std::uint64_t id) {
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.queue.empty()) {
      if (s.closing) return;
      ++s.idle;
      const bool woke = s.wake.wait_for(lock, kIdleLinger, [&] { return !s.queue.empty() || s.closing; });
      --s.idle;
      if (s.queue.empty()) {
        if (s.closing) return;
        if (!woke && s.threads > s.min_threads) {
          --s.threads;
          auto self = s.workers.find(id);
          s.retired.push_back(std::move(self->second));
          s.workers.erase(self);
          return;
        }
        continue;
      }
    }
    auto job = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // destroy captures outside the lock
    lock.lock();
  }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads)
    : state_(std::make_unique<State>()) {
  state_->min_threads = min_threads;
  state_->max_threads = std::max<std::size_t>(max_threads, std::max<std::size_t>(min_threads, 1));
}

ThreadPool::~ThreadPool() {
  std::map<std::uint64_t, std::jthread> workers;
  std::vector<std::jthread> retired;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
  // Workers drain the queue before they leave; none retires or starts any
  // more once closing, so the sets taken here are complete.
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->workers.empty()) break;
      workers.merge(state_->workers);
    }
    for (auto& [id, thread] : workers) thread.join();
    workers.clear();
  }
  {
    std::lock_guard lock(state_->mutex);
    retired.swap(state_->retired);
  }
  // `retired` joins them as it goes out of scope.
}

void ThreadPool::post(std::function<void()> job) {
  std::vector<std::jthread> retired;
  {
    std::unique_lock lock(state_->mutex);
    retired.swap(state_->retired);
    state_->queue.push_back(std::move(job));
    // Grow when the queued work outnumbers idle threads.
    if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
      ++state_->threads;
      auto id = state_->next_id++;
      state_->workers.emplace(id, std::jthread([s = state_.get(), id] { worker(*s, id); }));
    } else {
      state_->wake.notify_one();
    }
  }
  // Joined outside the lock: they are leaving but may still need it.
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

void run_sliced(std::size_t count, std::size_t min_per_thread,
                const std::function<void(std::size_t, std::size_t)>& work) {
  const std::size_t per_thread = std::max<std::size_t>(1, min_per_thread);
  const std::size_t threads = std::min(cores(), std::max<std::size_t>(1, count / per_thread));
  const std::size_t slice = (count + threads - 1) / threads;
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t from = std::min(count, t * slice), to = std::min(count, from + slice);
    try {
      helpers.emplace_back(work, from, to);
    } catch (const std::system_error&) {
      work(from, to);
    }
  }
  work(0, std::min(count, slice));
}  // the helpers join here

}  // namespace quarnel::runtime
