#include <fcntl.h>

#include "durable.hpp"
#include "sys/io.hpp"
#include "sys/os_error.hpp"

namespace quarnel::publish {

Result<void> flush_to_disk(const std::filesystem::path& path) {
  auto fd = QUARNEL_TRY(sys::open_fd(path, O_RDONLY | O_CLOEXEC));
  return sys::fsync_fd(fd.get());
}

Result<void> replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return fail(os_error(ec, OsText::Bare));
  return {};
}

}  // namespace quarnel::publish
