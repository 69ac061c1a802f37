#include <sys/file.h>

#include <cerrno>

#include "sys/file_lock.hpp"
#include "sys/os_error.hpp"

namespace quarnel::sys {

Result<bool> try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return os_failure(errno);
  }
}

Result<void> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return {};
}

}  // namespace quarnel::sys
