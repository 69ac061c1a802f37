#pragma once
// A file's modification time read and set to the clock's full precision
// (utimensat(2) on POSIX, SetFileTime on Windows), and writes in place, for
// the tests of changes that leave size and modification time as they were.
#include <cstdint>
#include <filesystem>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace testsupport {

// Seconds and nanoseconds since 1970 (Windows keeps steps of 100 ns).
struct FileTime {
  std::int64_t sec = 0;
  long nsec = 0;
};

#ifdef _WIN32
namespace detail {
constexpr std::int64_t kEpochTicks = 116444736000000000LL;
inline HANDLE open_for_times(const std::filesystem::path& p, DWORD access) {
  return ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
}  // namespace detail

inline FileTime mtime_of(const std::filesystem::path& p) {
  const HANDLE h = detail::open_for_times(p, FILE_READ_ATTRIBUTES);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << p;
  FILETIME t{};
  EXPECT_TRUE(::GetFileTime(h, nullptr, nullptr, &t));
  ::CloseHandle(h);
  const std::int64_t ticks =
      static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) - detail::kEpochTicks;
  return FileTime{ticks / 10000000, static_cast<long>(ticks % 10000000) * 100};
}

inline void set_mtime(const std::filesystem::path& p, FileTime mtime) {
  const HANDLE h = detail::open_for_times(p, FILE_WRITE_ATTRIBUTES);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
  const auto ticks = static_cast<std::uint64_t>(mtime.sec * 10000000 + mtime.nsec / 100 + detail::kEpochTicks);
  FILETIME t{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  const bool set = ::SetFileTime(h, nullptr, nullptr, &t);
  ::CloseHandle(h);
  ASSERT_TRUE(set);
}

// Writes over the start of the file without changing its length.
inline void overwrite_in_place(const std::filesystem::path& p, std::string_view data) {
  const HANDLE h = detail::open_for_times(p, GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
  DWORD done = 0;
  const bool wrote = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
  ::CloseHandle(h);
  ASSERT_TRUE(wrote);
  ASSERT_EQ(done, data.size());
}
#else
inline FileTime mtime_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

inline void set_mtime(const std::filesystem::path& p, FileTime mtime) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime.sec), mtime.nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

inline void overwrite_in_place(const std::filesystem::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ::close(fd);
}
#endif

}  // namespace testsupport
