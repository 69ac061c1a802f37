#include "sys/md5.hpp"

#include <cstring>
#include <utility>

namespace quarnel {

std::string Md5::hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return text;
}

BackgroundMd5::BackgroundMd5() {
  for (std::size_t i = 0; i < kBlocks; ++i) free_.push_back(Block{std::make_unique<char[]>(kBlockSize)});
  current_ = std::move(free_.back());
  free_.pop_back();
  thread_ = std::thread([this] { loop(); });
}

BackgroundMd5::~BackgroundMd5() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  thread_.join();
}

void BackgroundMd5::update(std::string_view data) {
  if (!current_.bytes) return;  // finished
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kBlockSize - current_.used);
    std::memcpy(current_.bytes.get() + current_.used, data.data(), n);
    current_.used += n;
    data.remove_prefix(n);
    if (current_.used == kBlockSize) submit_current();
  }
}

// Hands the filled block to the hasher and takes a free one, waiting when
// every block is queued.
void BackgroundMd5::submit_current() {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(current_));
  work_cv_.notify_one();
  free_cv_.wait(lock, [&] { return !free_.empty(); });
  current_ = std::move(free_.back());
  free_.pop_back();
  current_.used = 0;
}

Result<std::string> BackgroundMd5::finish() {
  {
    std::unique_lock lock(mutex_);
    if (current_.used > 0) {
      queue_.push_back(std::move(current_));
      current_ = Block{};
      work_cv_.notify_one();
    }
    free_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  return md5_.finish();
}

void BackgroundMd5::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Woken by work or by the stop; queued blocks are hashed either way.
    work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    Block block = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    md5_.update(block.bytes.get(), block.used);
    lock.lock();
    busy_ = false;
    block.used = 0;
    free_.push_back(std::move(block));
    free_cv_.notify_all();
  }
}

}  // namespace quarnel
