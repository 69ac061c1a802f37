#include <fcntl.h>

#include <system_error>

#include "durable.hpp"
#include "sys/io.hpp"

namespace quarnel::publish {

// Windows flushes a file only through a handle open for writing, and no
// folder at all: NTFS journals the rename that put the file in place.
Result<void> flush_to_disk(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  auto fd = QUARNEL_TRY(sys::open_fd(path, O_WRONLY | O_CLOEXEC));
  return sys::fsync_fd(fd.get());
}

// The C runtime's rename (behind std::filesystem::rename here) refuses to
// replace a file; the seam's replaces it, read-only or briefly held too.
Result<void> replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return sys::rename_path(from, to);
}

}  // namespace quarnel::publish
