#pragma once
// Runs the file-system side of an extraction on a thread of its own, so that
// decompressing the next bytes overlaps with writing the previous ones.
//
// The decoding thread pushes operations in archive order; this thread applies
// them in that same order, one at a time, so the file system sees exactly
// what a single-threaded extraction would do. After the first failure every
// later operation is dropped: nothing past the failing entry is written.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extract_tree.hpp"

namespace quarnel::extract {

struct Chunk {
  char* data = nullptr;
  std::size_t size = 0;
};

struct Op {
  // Release hands a buffer back once every Data op cut from it is applied.
  enum Kind { Dir, BeginFile, Data, EndFile, BeginLink, Link, Release } kind = Dir;
  std::size_t index = 0;  // the entry's index in the archive
  Components comps;       // Dir, BeginFile, BeginLink, Link
  Chunk chunk;            // Data: bytes within a buffer; Release: the buffer
  std::optional<std::uint32_t> mode;  // BeginFile
  bool hash = false;      // BeginFile: the writer hashes this file's bytes
  std::string target;     // Link
  std::optional<std::string> digest;  // EndFile: of the file's bytes, when the decoding side hashed them
};

class WriteQueue {
 public:
  static constexpr std::size_t kChunkSize = 1024 * 1024;

  // With `digests`, every file's bytes are hashed, on whichever side the
  // decoding thread chooses, and the writer remembers the digest with the
  // file's stats.
  explicit WriteQueue(std::filesystem::path dest, bool digests = false);
  // Ends the writer; what is still queued is not applied.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues one operation; waits while the queue is full.
  void push(Op op);
  // A free buffer of kChunkSize bytes; waits until one is returned. Data
  // operations may cut any number of chunks from it; hand it back with a
  // Release operation after the last of them, or give_back() when none was
  // pushed.
  char* take_buffer();
  void give_back(char* buffer);

  bool digests() const { return digests_; }
  // True once an operation has failed (cheap; no waiting).
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Waits until every queued operation has been applied or dropped.
  void drain();
  // After drain(): the first failure, if any.
  std::optional<Error> error();
  // After drain(): whether the entry was skipped because its parent path
  // meets a link, so it was never going to be written.
  bool skipped(std::size_t index);
  // After drain(): the tree, for work that needs every entry in place.
  TreeWriter& tree() { return tree_; }

 private:
  static constexpr std::size_t kBuffers = 8;
  static constexpr std::size_t kMaxOps = 4096;
  // An idle writer is woken once this many operations wait, or when the
  // decoding side has to wait itself: a wake-up per operation had the two
  // threads meet in the kernel several times per small file.
  static constexpr std::size_t kWakeAt = 64;

  void wake_writer(std::unique_lock<std::mutex>& lock);

  void loop();
  void apply(Op& op);

  TreeWriter tree_;  // touched by the worker only, or after drain()
  bool digests_;
  std::vector<std::unique_ptr<char[]>> storage_;
  std::mutex mutex_;
  // A plain flag rather than a stop token: with the MinGW toolchain a stop
  // callback's hand-over between threads can miss its wake-up and hang.
  std::condition_variable work_cv_;
  std::condition_variable space_cv_;
  std::deque<Op> queue_;
  std::vector<char*> free_;
  std::optional<Error> error_;
  std::atomic<bool> failed_{false};
  bool skipping_ = false;  // the current entry's parent meets a link
  std::optional<std::size_t> skipped_index_;
  bool busy_ = false;         // a batch is being applied
  bool writer_idle_ = false;  // the worker waits for work: a push must wake it
  std::atomic<bool> stopping_{false};  // set by the destructor; drops what is queued
  // Last: starts once everything above exists.
  std::thread thread_;
};

}  // namespace quarnel::extract
