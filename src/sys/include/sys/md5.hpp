#pragma once
// MD5 digests as lower-case hex text, the form manifests use.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sys/result.hpp"

namespace quarnel {

class Md5 {
 public:
  Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  ~Md5();

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything passed to update; the object is spent afterwards.
  [[nodiscard]] Result<std::string> finish();

 private:
  // The digest library's context: OpenSSL's on POSIX, libgcrypt's on Windows.
  struct State;
  struct Free {
    void operator()(State* state) const;
  };
  std::unique_ptr<State, Free> state_;
  bool failed_ = false;
  // The finished digest in the manifests' form, whichever library made it.
  static std::string hex(const unsigned char* digest, std::size_t size);
};

// MD5 of a stream computed on a thread of its own. A download's receive loop
// already spends a core on socket reads and file writes; digesting inline
// would add the hash's time to it instead of running beside it. update()
// copies the bytes into a few fixed blocks, so memory stays bounded and the
// caller only waits when the hasher falls behind by all of them.
class BackgroundMd5 {
 public:
  BackgroundMd5();
  // Hashes what is still queued, then ends the thread.
  ~BackgroundMd5();
  BackgroundMd5(const BackgroundMd5&) = delete;
  BackgroundMd5& operator=(const BackgroundMd5&) = delete;

  void update(std::string_view data);
  // Waits for the queued bytes; the digest of all of them.
  [[nodiscard]] Result<std::string> finish();

 private:
  static constexpr std::size_t kBlockSize = 1024 * 1024;
  static constexpr std::size_t kBlocks = 6;
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
  };
  void loop();
  void submit_current();

  Md5 md5_;
  std::mutex mutex_;
  // A plain flag rather than a stop token: with the MinGW toolchain a stop
  // callback's hand-over between threads can miss its wake-up and hang.
  std::condition_variable work_cv_;
  std::condition_variable free_cv_;
  bool stopping_ = false;
  std::deque<Block> queue_;
  std::vector<Block> free_;
  Block current_;
  bool busy_ = false;
  // Last: started once everything above exists.
  std::thread thread_;
};

}  // namespace quarnel
