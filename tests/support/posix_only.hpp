#pragma once
// For the suites that also run on Windows: cases about what only POSIX
// systems have (links, modes beyond the read-only flag, folder permissions,
// FIFOs) skip there, saying why, and the texts that differ per system.
#include <gtest/gtest.h>

#ifdef _WIN32
#define SKIP_ON_WINDOWS(why) GTEST_SKIP() << "not on Windows: " << (why)
#else
#include <unistd.h>
#define SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

namespace testsupport {

// How a missing file's failure reads: the C library's text on POSIX,
// Win32's own (ERROR_FILE_NOT_FOUND; English under Wine) on Windows.
#ifdef _WIN32
inline constexpr const char* kMissingFileText = "File not found. (os error 2)";
#else
inline constexpr const char* kMissingFileText = "No such file or directory (os error 2)";
#endif

// Root reads and removes whatever the permissions say.
inline bool running_as_root() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

}  // namespace testsupport
