#pragma once
// Runs of the synchronisation (and staged installs) in one process take
// turns: two would share the temp directory. A later one waits, then looks
// at the installation afresh. The exit waits for the turn with a deadline.
//
// A flag under a mutex and condition variable rather than a timed mutex:
// ThreadSanitizer does not see the lock a timed mutex's try_lock_for takes
// (pthread_mutex_clocklock), so it would report the following run's reads
// as races.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quarnel::download {

class RunTurn {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    free_.wait(guard, [this] { return !taken_; });
    taken_ = true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      taken_ = false;
    }
    free_.notify_all();
  }
  // True when no run holds the turn within `limit`.
  bool wait_free(std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    return free_.wait_for(guard, limit, [this] { return !taken_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

}  // namespace quarnel::download
