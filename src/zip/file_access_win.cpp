// Through the system-call seam's Windows form (Win32 underneath).
#include <cerrno>

#include "file_access.hpp"
#include "sys/io.hpp"

namespace quarnel::zip::file_access {

int open_read(const std::filesystem::path& path) {
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) {
    // The seam returns its error as a value, so the code is copied into errno, where this
    // interface promises it.
    errno = fd.error().os_errno;
    return -1;
  }
  // Ownership passes to the caller here, who must end it with close().
  return fd->release();
}

ssize_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  return sys::syscalls().pread(fd, out, size, static_cast<off_t>(offset));
}

// Both outputs are written only on success; after -1 they keep the caller's values.
int describe(int fd, std::uint64_t& size, bool& regular) {
  auto st = sys::stat_at(fd, "", AT_EMPTY_PATH);
  if (!st) {
    errno = st.error().os_errno;
    return -1;
  }
  size = static_cast<std::uint64_t>(st->st_size);
  regular = S_ISREG(st->st_mode);
  return 0;
}

void advise_sequential(int) {}  // Windows' read-ahead needs no hint here

void close(int fd) { sys::close_quietly(fd); }

}  // namespace quarnel::zip::file_access
