#include "extract_queue.hpp"

#include <fmt/core.h>

#include <exception>
#include <utility>

namespace quarnel::extract {

WriteQueue::WriteQueue(std::filesystem::path dest, bool digests) : tree_(std::move(dest)), digests_(digests) {
  for (std::size_t i = 0; i < kBuffers; ++i) {
    storage_.emplace_back(new char[kChunkSize]);
    free_.push_back(storage_.back().get());
  }
  thread_ = std::thread([this] { loop(); });
}

WriteQueue::~WriteQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  thread_.join();
}

void WriteQueue::push(Op op) {
  std::unique_lock lock(mutex_);
  if (queue_.size() >= kMaxOps) {
    wake_writer(lock);
    space_cv_.wait(lock, [&] { return queue_.size() < kMaxOps; });
  }
  queue_.push_back(std::move(op));
  if (queue_.size() >= kWakeAt) wake_writer(lock);
}

// Called with the lock held.
void WriteQueue::wake_writer(std::unique_lock<std::mutex>&) {
  if (writer_idle_ && !queue_.empty()) work_cv_.notify_one();
}

char* WriteQueue::take_buffer() {
  std::unique_lock lock(mutex_);
  if (free_.empty()) {
    // Buffers come back only as the writer applies Release operations.
    wake_writer(lock);
    space_cv_.wait(lock, [&] { return !free_.empty(); });
  }
  char* b = free_.back();
  free_.pop_back();
  return b;
}

void WriteQueue::give_back(char* buffer) {
  std::lock_guard lock(mutex_);
  free_.push_back(buffer);
}

void WriteQueue::drain() {
  std::unique_lock lock(mutex_);
  wake_writer(lock);
  space_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

std::optional<Error> WriteQueue::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

bool WriteQueue::skipped(std::size_t index) {
  std::lock_guard lock(mutex_);
  return skipped_index_ == index;
}

void WriteQueue::loop() {
  std::unique_lock lock(mutex_);
  std::deque<Op> batch;
  for (;;) {
    writer_idle_ = true;
    work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    writer_idle_ = false;
    if (stopping_) {
      // Only reached on an early exit; whatever is left is not applied.
      for (auto& op : queue_) {
        if (op.kind == Op::Release) free_.push_back(op.chunk.data);
      }
      queue_.clear();
      space_cv_.notify_all();
      return;
    }
    // Everything queued so far, applied in one go: a small file is three
    // operations, and taking them one by one had the two threads meet at
    // the lock (and wake each other) several times per file.
    batch.swap(queue_);
    busy_ = true;
    space_cv_.notify_all();
    lock.unlock();
    for (Op& op : batch) {
      if (op.kind != Op::Release && !failed() && !stopping_) apply(op);
      if (op.kind == Op::Release) {
        // Back at once: the decoding thread may be waiting for a buffer.
        std::lock_guard returned(mutex_);
        free_.push_back(op.chunk.data);
        space_cv_.notify_all();
      }
    }
    batch.clear();
    lock.lock();
    busy_ = false;
    space_cv_.notify_all();
  }
}

// Applies one operation; the first failure is recorded and ends the writing.
void WriteQueue::apply(Op& op) {
  Result<void> done;
  try {
    switch (op.kind) {
      case Op::Dir:
        skipping_ = false;
        done = tree_.make_dir(op.comps);
        break;
      case Op::BeginFile:
      case Op::BeginLink: {
        skipping_ = false;
        auto parent = tree_.make_parent(op.comps);
        if (!parent) {
          done = fail(std::move(parent.error()));
        } else if (!*parent) {
          skipping_ = true;
          std::lock_guard lock(mutex_);
          skipped_index_ = op.index;
        } else if (op.kind == Op::BeginFile) {
          done = tree_.open_file(op.comps, op.mode, op.hash);
        }
        break;
      }
      case Op::Data:
        if (!skipping_) done = tree_.write(op.chunk.data, op.chunk.size);
        break;
      case Op::EndFile:
        if (!skipping_) done = tree_.close_file(std::move(op.digest));
        break;
      case Op::Link:
        if (!skipping_) done = tree_.make_link(op.comps, op.target);
        break;
      case Op::Release:
        break;
    }
  } catch (const std::exception& e) {
    done = fail(fmt::format("Failed to extract file: {}", e.what()));
  }
  if (!done) {
    std::lock_guard lock(mutex_);
    error_ = std::move(done.error());
    failed_.store(true, std::memory_order_release);
  }
}

}  // namespace quarnel::extract
