#include "commands/run_stop.hpp"

#include <chrono>

namespace quarnel::download {

namespace {

// How soon a run sees the application's stop; the transfer itself looks at
// its stop less often than this.
constexpr std::chrono::milliseconds kFollowPoll{20};

}  // namespace

RunStop::Scope::Scope(RunStop& owner, const std::stop_token& outer) : owner_(owner) {
  if (outer.stop_requested()) {
    source_.request_stop();
  } else if (outer.stop_possible()) {
    follower_ = std::thread([this, outer] { follow(outer); });
  }
  // Registered last, so a scope whose thread could not start leaves nothing
  // behind for pause() to reach.
  std::lock_guard lock(owner_.mutex_);
  owner_.current_ = &source_;
}

void RunStop::Scope::follow(std::stop_token outer) {
  std::unique_lock lock(mutex_);
  while (!ended_) {
    if (outer.stop_requested()) {
      source_.request_stop();
      return;
    }
    changed_.wait_for(lock, kFollowPoll);
  }
}

RunStop::Scope::~Scope() {
  if (follower_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    follower_.join();
  }
  std::lock_guard lock(owner_.mutex_);
  if (owner_.current_ == &source_) owner_.current_ = nullptr;
}

bool RunStop::pause() {
  std::lock_guard lock(mutex_);
  if (current_ == nullptr) return false;
  current_->request_stop();
  return true;
}

}  // namespace quarnel::download
