#pragma once
// Counts the files below a folder that the launcher opens for reading,
// through its system-call seam, for as long as the object lives. Set it up
// before starting the work, as the seam's table is read without a lock.
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "sys/io.hpp"

namespace quarnel::testing {

class FileReads {
 public:
  explicit FileReads(std::string below) : saved_(sys::syscalls()) {
    prefix() = std::move(below);
    const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    if (!prefix().ends_with(separator)) prefix() += separator;
    counter() = 0;
    real_open() = saved_.open;
    sys::syscalls().open = [](const char* path, int flags, mode_t mode) {
      if ((flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY) && std::string_view(path).starts_with(prefix())) {
        ++counter();
      }
      return real_open()(path, flags, mode);
    };
  }
  ~FileReads() { sys::syscalls() = saved_; }
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  int count() const { return counter().load(); }

 private:
  using Open = int (*)(const char*, int, mode_t);
  static std::string& prefix() {
    static std::string p;
    return p;
  }
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  static Open& real_open() {
    static Open o = nullptr;
    return o;
  }
  sys::Syscalls saved_;
};

}  // namespace quarnel::testing
