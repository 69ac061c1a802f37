#include "sys/io.hpp"

#include <fcntl.h>
#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "io_platform.hpp"
#include "sys/os_error.hpp"

namespace quarnel::sys {

namespace {

// Repeats a call interrupted by a signal before it did anything.
template <class Call>
auto retrying(Call call) {
  for (;;) {
    auto rc = call();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

Syscalls& syscalls() {
  static Syscalls table = detail::real_syscalls();
  return table;
}

void close_quietly(int fd) { (void)syscalls().close(fd); }

Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  const std::string native = detail::path_text(path);
  const int fd = retrying([&] { return syscalls().open(native.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return detail::call_failure();
  return Fd(fd);
}

std::string path_text(const std::filesystem::path& path) { return detail::path_text(path); }
std::filesystem::path text_path(const std::string& text) { return detail::text_path(text); }

Result<Fd> open_at(int dir, const char* path, int flags, mode_t mode) {
  const int fd = retrying([&] { return syscalls().openat(dir, path, flags | O_CLOEXEC, mode); });
  if (fd < 0) return detail::call_failure();
  return Fd(fd);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = retrying([&] { return syscalls().write(fd, data.data(), data.size()); });
    if (n < 0) return detail::call_failure();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = retrying([&] {
      return syscalls().pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    });
    if (n < 0) return detail::call_failure();
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> pread_all(int fd, std::span<char> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = retrying([&] {
      return syscalls().pread(fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    });
    if (n < 0) return detail::call_failure();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> truncate_fd(int fd, std::uint64_t size) {
  if (retrying([&] { return syscalls().ftruncate(fd, static_cast<off_t>(size)); }) != 0) {
    return detail::call_failure();
  }
  return {};
}

Result<Stat> stat_at(int dir, const char* path, int flags) {
  Stat st{};
  if (syscalls().fstatat(dir, path, &st, flags) != 0) return detail::call_failure();
  return st;
}

Result<void> fsync_fd(int fd) {
  if (syscalls().fsync(fd) != 0) return detail::call_failure();
  return {};
}

Result<void> close_fd(Fd& fd) {
  // The descriptor is gone whatever close reports, so it is never retried.
  if (syscalls().close(fd.release()) != 0 && errno != EINTR) return detail::call_failure();
  return {};
}

Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (syscalls().rename(detail::path_text(from).c_str(), detail::path_text(to).c_str()) != 0) {
    return detail::call_failure();
  }
  return {};
}

Result<void> rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (syscalls().renameat(from_dir, from, to_dir, to) != 0) return detail::call_failure();
  return {};
}

Result<void> mkdir_at(int dir, const char* path, mode_t mode) {
  if (syscalls().mkdirat(dir, path, mode) != 0) return detail::call_failure();
  return {};
}

Result<void> unlink_at(int dir, const char* path, int flags) {
  if (syscalls().unlinkat(dir, path, flags) != 0) return detail::call_failure();
  return {};
}

Result<void> symlink_at(const char* target, int dir, const char* path) {
  if (syscalls().symlinkat(target, dir, path) != 0) return detail::call_failure();
  return {};
}

Result<std::string> readlink_at(int dir, const char* path, std::size_t max) {
  // One byte beyond the limit tells a target that fits from one cut short.
  std::string target(max + 1, '\0');
  const ssize_t n = syscalls().readlinkat(dir, path, target.data(), target.size());
  if (n < 0) return detail::call_failure();
  if (static_cast<std::size_t>(n) > max) return os_failure(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

Result<void> chmod_fd(int fd, mode_t mode) {
  if (syscalls().fchmod(fd, mode) != 0) return detail::call_failure();
  return {};
}

Result<void> replace_file(const std::filesystem::path& file, std::string_view data, mode_t mode) {
  std::random_device seed;
  std::filesystem::path temp = file;
  temp += fmt::format(".{:08x}.tmp", seed());
  auto fd = QUARNEL_TRY(open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, mode));
  auto done = write_all(fd.get(), data);
  // The data must be on disk before the rename makes it the file.
  if (done) done = fsync_fd(fd.get());
  if (auto closed = close_fd(fd); done && !closed) done = std::move(closed);
  if (done) done = rename_path(temp, file);
  if (!done) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  }
  return done;
}

}  // namespace quarnel::sys
