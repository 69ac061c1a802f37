#include "sys/md5.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <utility>

namespace quarnel {

void Md5::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  failed_ = !ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1;
}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t size) {
  if (!failed_ && EVP_DigestUpdate(ctx_.get(), data, size) != 1) failed_ = true;
}

Result<std::string> Md5::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
    failed_ = true;
    return fail("MD5 is not available");
  }
  failed_ = true;  // a finished context takes no more input
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(length) * 2, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

BackgroundMd5::BackgroundMd5() {
  for (std::size_t i = 0; i < kBlocks; ++i) free_.push_back(Block{std::make_unique<char[]>(kBlockSize)});
  current_ = std::move(free_.back());
  free_.pop_back();
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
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

void BackgroundMd5::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Woken by work or by the stop; queued blocks are hashed either way.
    work_cv_.wait(lock, stop, [&] { return !queue_.empty(); });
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
