#include <sys/mman.h>

#include <cerrno>

#include "sys/mapped_file.hpp"
#include "sys/os_error.hpp"

namespace quarnel::sys {

void MappedFile::release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<void*> MappedFile::map(int fd, std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) return os_failure(errno);
  return data;
}

}  // namespace quarnel::sys
