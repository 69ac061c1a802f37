/*
 * Posting appends under the mutex, and only a post that finds no drain scheduled calls wake; drain
 * swaps the batch out and runs it unlocked, so a job may itself post.
 */
#include "shell/main_queue.hpp"

namespace quarnel::shell {

void post(MainQueue& queue, std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(queue.mutex);
    queue.jobs.push_back(std::move(job));
    if (!queue.scheduled) {
      queue.scheduled = true;
      wake = true;
    }
  }
  if (wake && queue.wake) queue.wake([&queue] { drain(queue); });
}

void drain(MainQueue& queue) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.jobs);
    queue.scheduled = false;
  }
  for (auto& job : batch) job();
}

}  // namespace quarnel::shell
