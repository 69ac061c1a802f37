#pragma once
// The few POSIX names the file seam's interface uses that the Windows C
// runtime lacks. Files are opened through Win32 (io_win.cpp) and handed out
// as C runtime descriptors, so the interface keeps its shape on both
// systems; the values below are only flags that seam understands.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

// Descriptors are not inherited by child processes: the runtime's own flag.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x200000
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x400000
#endif
// The seam makes no link and reports none there, but portable code asks.
#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif
#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#ifndef AT_SYMLINK_NOFOLLOW
#define AT_SYMLINK_NOFOLLOW 0x100
#endif
#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0x1000
#endif
#ifndef AT_REMOVEDIR
#define AT_REMOVEDIR 0x200
#endif

namespace quarnel::sys {

// The C runtime's stat result has a 16-bit st_ino and times in whole
// seconds: a file's identity on Windows, its times to 100 ns and its
// attributes travel beside it.
struct WinStat : stat {  // the runtime's 64-bit form (_stat64)
  std::uint64_t volume = 0;      // the volume's serial number
  std::uint64_t file_index = 0;  // unique on its volume while the file exists
  std::int64_t mtime_ns = 0;     // last write, ns since 1970
  std::int64_t ctime_ns = 0;     // last change of content or metadata; the last write where the volume keeps none
  std::uint32_t attributes = 0;  // FILE_ATTRIBUTE_*
};

}  // namespace quarnel::sys
