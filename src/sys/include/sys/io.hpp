#pragma once
// File-descriptor plumbing shared by every layer that writes files, and the
// seam over the system calls whose failures matter: tests swap an entry of
// `syscalls()` to make a write, close, fsync or rename fail.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "sys/handle.hpp"
#include "sys/result.hpp"

namespace quarnel::sys {

struct Syscalls {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*close)(int fd);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The table every call below goes through; the real system calls unless a
// test has replaced an entry (before starting the work that uses it).
Syscalls& syscalls();

void close_quietly(int fd);

// An owned file descriptor, closed when dropped; `close_fd` closes it and
// reports the error, for the final close of a written file.
using Fd = Handle<int, close_quietly, -1>;

// Opens with O_CLOEXEC, retrying on EINTR.
Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Writes every byte, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::string_view data);
Result<void> fsync_fd(int fd);
Result<void> close_fd(Fd& fd);
Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `data` to a new temporary file beside `file`, flushes it to disk
// and renames it over `file`, so readers see the old or the new content,
// never a part. The temporary file is removed on failure.
Result<void> replace_file(const std::filesystem::path& file, std::string_view data,
                          mode_t mode = 0644);

}  // namespace quarnel::sys
