#pragma once
// File-descriptor plumbing shared by every layer that writes files, and the
// seam over the system calls whose failures matter: tests swap an entry of
// `syscalls()` to make an open, write, read, truncate, sync, stat, close,
// rename, folder, link or mode call fail.
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include "sys/posix_win.hpp"
#endif

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/handle.hpp"
#include "sys/result.hpp"

namespace quarnel::sys {

// A file's metadata as fstatat(2) gives it: struct stat itself on POSIX; on
// Windows the C runtime's struct with what identifies a file there beside
// it (posix_win.hpp).
#ifdef _WIN32
using Stat = WinStat;
#else
using Stat = struct stat;
#endif

// What tells a file from any other and when it last changed.
struct FileIdentity {
  std::uint64_t device = 0;  // POSIX: st_dev; Windows: the volume's serial number
  std::uint64_t inode = 0;   // POSIX: st_ino; Windows: the 64-bit file index
  std::int64_t mtime_ns = 0;  // last write, since 1970
  std::int64_t ctime_ns = 0;  // last change of content or metadata, since 1970
};
inline FileIdentity identity_of(const Stat& st) {
#ifdef _WIN32
  return FileIdentity{st.volume, st.file_index, st.mtime_ns, st.ctime_ns};
#else
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
#endif
}

struct Syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  ssize_t (*pread)(int fd, void* data, size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset);
  int (*ftruncate)(int fd, off_t size);
  int (*fstatat)(int dir, const char* path, Stat* st, int flags);
  int (*close)(int fd);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  int (*mkdirat)(int dir, const char* path, mode_t mode);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*symlinkat)(const char* target, int dir, const char* path);
  ssize_t (*readlinkat)(int dir, const char* path, char* buffer, size_t size);
  int (*fchmod)(int fd, mode_t mode);
};

// The table every call below goes through; the real system calls unless a
// test has replaced an entry (before starting the work that uses it).
Syscalls& syscalls();

void close_quietly(int fd);

// An owned file descriptor, closed when dropped; `close_fd` closes it and
// reports the error, for the final close of a written file.
using Fd = Handle<int, close_quietly, -1>;

// A path as the calls below take it: native bytes on POSIX, UTF-8 on
// Windows.
std::string path_text(const std::filesystem::path& path);
// The inverse: a path from text in that form (a name list_dir gave, say).
std::filesystem::path text_path(const std::string& text);

// Opens with O_CLOEXEC, retrying on EINTR.
[[nodiscard]] Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);
// The same relative to the directory `dir` (AT_FDCWD for the working one).
[[nodiscard]] Result<Fd> open_at(int dir, const char* path, int flags, mode_t mode = 0);

// Writes every byte, retrying on EINTR and short writes.
[[nodiscard]] Result<void> write_all(int fd, std::string_view data);
// The same at `offset`, leaving the file position alone.
[[nodiscard]] Result<void> pwrite_all(int fd, std::string_view data, std::uint64_t offset);
// Reads up to `out.size()` bytes at `offset`, retrying on EINTR and short
// reads; fewer only at the end of the file. Returns the count read.
[[nodiscard]] Result<std::size_t> pread_all(int fd, std::span<char> out, std::uint64_t offset);
[[nodiscard]] Result<void> truncate_fd(int fd, std::uint64_t size);
// fstatat(2); `flags` as there (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH).
[[nodiscard]] Result<Stat> stat_at(int dir, const char* path, int flags = 0);
[[nodiscard]] Result<void> fsync_fd(int fd);
[[nodiscard]] Result<void> close_fd(Fd& fd);
[[nodiscard]] Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
[[nodiscard]] Result<void> rename_at(int from_dir, const char* from, int to_dir, const char* to);
[[nodiscard]] Result<void> mkdir_at(int dir, const char* path, mode_t mode = 0777);
// Removes a file or a link; a folder, empty, with AT_REMOVEDIR.
[[nodiscard]] Result<void> unlink_at(int dir, const char* path, int flags = 0);
[[nodiscard]] Result<void> symlink_at(const char* target, int dir, const char* path);
// A link's target; ENAMETOOLONG when it is longer than `max` bytes, and
// EINVAL (as readlinkat(2)) when `path` is not a link.
[[nodiscard]] Result<std::string> readlink_at(int dir, const char* path, std::size_t max = 4096);
[[nodiscard]] Result<void> chmod_fd(int fd, mode_t mode);

// One name in a folder listing, with what it is; never "." or "..".
struct DirEntry {
  enum class Type { File, Dir, Link, Other };
  std::string name;
  Type type;
};
// The names in the folder `path` below `dir` ("." for `dir` itself), which
// must be a real folder, not a link to one. A name removed while the
// folder is read is left out.
[[nodiscard]] Result<std::vector<DirEntry>> list_dir(int dir, const char* path);

// Writes `data` to a new temporary file beside `file`, flushes it to disk
// and renames it over `file`, so readers see the old or the new content,
// never a part. The temporary file is removed on failure.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& file, std::string_view data,
                                        mode_t mode = 0644);

}  // namespace quarnel::sys
