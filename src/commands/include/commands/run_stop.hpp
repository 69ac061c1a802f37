#pragma once
// The player's pause: a stop for the one synchronisation that holds the run
// turn, separate from the application's exit stop but following it. What the
// stopped run received stays in temp/ for the next run to continue.
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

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
    RunStop& owner_;
    std::stop_source source_;
    std::optional<std::stop_callback<std::function<void()>>> follow_;
  };

  // Stops the running synchronisation; false when none was running.
  bool pause();

 private:
  std::mutex mutex_;
  std::stop_source* current_ = nullptr;
};

}  // namespace quarnel::download
