#include "sys/io.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "sys/os_error.hpp"

namespace quarnel::sys {

Syscalls& syscalls() {
  static Syscalls table{::write, ::close, ::fsync, ::rename};
  return table;
}

void close_quietly(int fd) { (void)syscalls().close(fd); }

Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno);
  return Fd(fd);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = syscalls().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> fsync_fd(int fd) {
  if (syscalls().fsync(fd) != 0) return os_failure(errno);
  return {};
}

Result<void> close_fd(Fd& fd) {
  // The descriptor is gone whatever close reports, so it is never retried.
  if (syscalls().close(fd.release()) != 0 && errno != EINTR) return os_failure(errno);
  return {};
}

Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (syscalls().rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
  return {};
}

Result<void> replace_file(const std::filesystem::path& file, std::string_view data, mode_t mode) {
  std::random_device seed;
  std::filesystem::path temp = file;
  temp += fmt::format(".{:08x}.tmp", seed());
  auto fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fail(std::move(fd.error()));
  auto done = write_all(fd->get(), data);
  // The data must be on disk before the rename makes it the file.
  if (done) done = fsync_fd(fd->get());
  if (auto closed = close_fd(*fd); done && !closed) done = std::move(closed);
  if (done) done = rename_path(temp, file);
  if (!done) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  }
  return done;
}

}  // namespace quarnel::sys
