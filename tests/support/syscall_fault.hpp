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
  enum Call { Open, Openat, Write, Pread, Pwrite, Ftruncate, Fstatat, Close, Fsync, Rename, Renameat };

  SyscallFault(Call call, int error) : saved_(sys::syscalls()) {
    error_ = error;
    saved_close_ = saved_.close;
    auto& t = sys::syscalls();
    switch (call) {
      case Open: t.open = [](const char*, int, mode_t) { return failed(); }; break;
      case Openat: t.openat = [](int, const char*, int, mode_t) { return failed(); }; break;
      case Write: t.write = [](int, const void*, size_t) -> ssize_t { return failed(); }; break;
      case Pread: t.pread = [](int, void*, size_t, off_t) -> ssize_t { return failed(); }; break;
      case Pwrite: t.pwrite = [](int, const void*, size_t, off_t) -> ssize_t { return failed(); }; break;
      case Ftruncate: t.ftruncate = [](int, off_t) { return failed(); }; break;
      case Fstatat: t.fstatat = [](int, const char*, sys::Stat*, int) { return failed(); }; break;
      case Close: t.close = [](int fd) { saved_close_(fd); return failed(); }; break;
      case Fsync: t.fsync = [](int) { return failed(); }; break;
      case Rename: t.rename = [](const char*, const char*) { return failed(); }; break;
      case Renameat: t.renameat = [](int, const char*, int, const char*) { return failed(); }; break;
    }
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
