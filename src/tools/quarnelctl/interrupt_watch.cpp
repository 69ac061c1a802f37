#include "tools/quarnelctl/interrupt_watch.hpp"

#include <chrono>

namespace quarnel::ctl {

InterruptWatch::InterruptWatch() {
  catch_interrupt();
  watcher_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!ended_ && !interrupt_seen()) changed_.wait_for(lock, std::chrono::milliseconds(50));
    if (interrupt_seen()) source_.request_stop();
  });
}

InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
  watcher_.join();
  release_interrupt();
}

bool InterruptWatch::interrupted() const { return interrupt_seen(); }

}  // namespace quarnel::ctl
