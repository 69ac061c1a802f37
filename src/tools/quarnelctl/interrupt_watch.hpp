#pragma once
// Ctrl-C asks a run to stop: the handler only sets a flag (all a signal or
// console handler may safely do), a watcher turns it into a stop request,
// and the transfer ends at its next progress check. A second Ctrl-C kills
// at once.
#include <mutex>
#include <condition_variable>
#include <stop_token>
#include <thread>

namespace quarnel::ctl {

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  std::stop_token token() const { return source_.get_token(); }
  bool interrupted() const;

 private:
  std::stop_source source_;
  // The watcher ends on a plain flag, not a stop token (see RunStop).
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::thread watcher_;
};

// The system's side, one form per platform: catch the first Ctrl-C (setting
// the flag interrupt_seen() reads) and leave the second to the default, and
// put the previous handling back.
void catch_interrupt();
void release_interrupt();
bool interrupt_seen();

}  // namespace quarnel::ctl
