#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "io_platform.hpp"
#include "sys/os_error.hpp"

namespace quarnel::sys::detail {

namespace {

// open(2) and openat(2) are variadic; the table holds fixed signatures.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_openat(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}

}  // namespace

Syscalls real_syscalls() {
  return Syscalls{real_open, real_openat, ::write,  ::pread,  ::pwrite,  ::ftruncate,
                  ::fstatat, ::close,      ::fsync, ::rename, ::renameat};
}

std::unexpected<Error> call_failure() { return os_failure(errno); }

std::string path_text(const std::filesystem::path& path) { return path.native(); }

}  // namespace quarnel::sys::detail
