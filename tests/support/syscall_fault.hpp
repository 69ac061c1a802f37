#pragma once
// Makes one system call of the launcher's seam fail for as long as the
// object lives. Set it up before starting the work that makes the call: the
// table is read without a lock. A failed close still closes, as the kernel
// releases the descriptor whatever close reports.
#include <cerrno>

#include "sys/io.hpp"

namespace quarnel::testing {

class SyscallFault {
 public:
  enum Call { Write, Close, Fsync, Rename };

  SyscallFault(Call call, int error) : saved_(sys::syscalls()) {
    error_ = error;
    auto& t = sys::syscalls();
    switch (call) {
      case Write: t.write = [](int, const void*, size_t) -> ssize_t { return failed(); }; break;
      case Close: t.close = [](int fd) { saved_close_(fd); return failed(); }; break;
      case Fsync: t.fsync = [](int) { return failed(); }; break;
      case Rename: t.rename = [](const char*, const char*) { return failed(); }; break;
    }
    saved_close_ = saved_.close;
  }
  ~SyscallFault() { sys::syscalls() = saved_; }
  SyscallFault(const SyscallFault&) = delete;
  SyscallFault& operator=(const SyscallFault&) = delete;

 private:
  static int failed() {
    errno = error_;
    return -1;
  }
  static inline int error_ = 0;
  static inline int (*saved_close_)(int) = nullptr;
  sys::Syscalls saved_;
};

}  // namespace quarnel::testing
