#pragma once
// Hands work from any thread to the main thread, in the order it was posted.
// One queue for events and call answers, so an event emitted before a
// command returns reaches the page before the command's answer.
#include <deque>
#include <functional>
#include <mutex>

namespace quarnel::shell {

struct MainQueue {
  // Arranges for `drain` to run once on the main thread; callable from any
  // thread. The window uses g_idle_add, which never runs the job inline.
  std::function<void(std::function<void()> drain)> wake;

  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;
};

void post(MainQueue& queue, std::function<void()> job);

// Runs every job posted so far; jobs posted meanwhile wait for the next drain.
void drain(MainQueue& queue);

}  // namespace quarnel::shell
