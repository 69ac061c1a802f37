#include "sys/mapped_file.hpp"

#include <fcntl.h>

#include <utility>

#include "sys/io.hpp"

namespace quarnel::sys {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  auto fd = QUARNEL_TRY(open_fd(path, O_RDONLY));
  const struct stat st = QUARNEL_TRY(stat_at(fd.get(), "", AT_EMPTY_PATH));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::InvalidInput);
  MappedFile file;
  if (st.st_size == 0) return file;
  const auto size = static_cast<std::size_t>(st.st_size);
  file.data_ = QUARNEL_TRY(map(fd.get(), size));
  file.size_ = size;
  return file;
}

}  // namespace quarnel::sys
