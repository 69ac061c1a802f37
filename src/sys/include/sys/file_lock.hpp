#pragma once
// An exclusive lock on an open file, held until the descriptor is closed:
// flock(2) on POSIX, LockFileEx on Windows. Both belong to the open file,
// not the process, so a second open of the same file in this process is
// refused as another process would be.
#include "sys/result.hpp"

namespace quarnel::sys {

// Takes the lock if it is free: true, or false when someone else holds it.
[[nodiscard]] Result<bool> try_lock_exclusive(int fd);
// Takes the lock, waiting for as long as someone else holds it.
[[nodiscard]] Result<void> lock_exclusive(int fd);

}  // namespace quarnel::sys
