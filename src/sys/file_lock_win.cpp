#include <windows.h>

#include <io.h>

#include "sys/file_lock.hpp"
#include "sys/win32.hpp"

namespace quarnel::sys {

namespace {

// The whole file, as far as a lock can reach: the lock file stays empty.
bool lock(int fd, DWORD flags) {
  OVERLAPPED from_start{};
  return ::LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK | flags, 0,
                      MAXDWORD, MAXDWORD, &from_start);
}

}  // namespace

Result<bool> try_lock_exclusive(int fd) {
  if (lock(fd, LOCKFILE_FAIL_IMMEDIATELY)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return fail(win32::error_for(code));
}

Result<void> lock_exclusive(int fd) {
  if (lock(fd, 0)) return {};
  return fail(win32::error_for(::GetLastError()));
}

}  // namespace quarnel::sys
