/*
 * Forwards each operation to one POSIX call on a plain descriptor and holds no state, so the errno
 * of a failed open, pread or fstat reaches the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_access.hpp"

namespace quarnel::zip::file_access {

int open_read(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

ssize_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, out, size, static_cast<off_t>(offset));
}

int describe(int fd, std::uint64_t& size, bool& regular) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  size = static_cast<std::uint64_t>(st.st_size);
  regular = S_ISREG(st.st_mode);
  return 0;
}

// Length 0 extends the hint to the end of the file.
void advise_sequential(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

void close(int fd) { ::close(fd); }

}  // namespace quarnel::zip::file_access
