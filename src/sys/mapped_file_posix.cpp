#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "sys/io.hpp"
#include "sys/mapped_file.hpp"
#include "sys/os_error.hpp"

namespace quarnel::sys {

void MappedFile::release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  auto fd = QUARNEL_TRY(open_fd(path, O_RDONLY));
  const struct stat st = QUARNEL_TRY(stat_at(fd.get(), "", AT_EMPTY_PATH));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::InvalidInput);
  MappedFile file;
  if (st.st_size == 0) return file;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) return os_failure(errno);
  file.data_ = data;
  file.size_ = size;
  return file;
}

}  // namespace quarnel::sys
