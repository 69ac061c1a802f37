#pragma once
// The player's pause: a stop for the one synchronisation that holds the run
// turn, separate from the application's exit stop but following it. What the
// stopped run received stays in temp/ for the next run to continue.
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quarnel::download {

class RunStop {
 public:
  // Held by a run for as long as it runs; its token is stopped by pause()
  // and by `outer` (the application's stop).
  class Scope {
   public:
    Scope(RunStop& owner, const std::stop_token& outer);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    std::stop_token token() const { return source_.get_token(); }

   private:
    void follow(std::stop_token outer);

    RunStop& owner_;
    std::stop_source source_;
    // The application's stop is followed by polling it from a thread of the
    // scope's own, which ends on a flag: a std::stop_callback's removal can
    // miss its wake-up and hang with the Windows toolchain.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::thread follower_;
  };

  // Stops the running synchronisation; false when none was running.
  bool pause();

 private:
  std::mutex mutex_;
  std::stop_source* current_ = nullptr;
};

}  // namespace quarnel::download
