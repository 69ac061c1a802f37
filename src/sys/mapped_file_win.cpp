#include <windows.h>

#include "sys/io.hpp"
#include "sys/mapped_file.hpp"
#include "sys/win32.hpp"

namespace quarnel::sys {

void MappedFile::release() {
  if (data_) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  auto fd = QUARNEL_TRY(open_fd(path, O_RDONLY));
  const struct stat st = QUARNEL_TRY(stat_at(fd.get(), "", AT_EMPTY_PATH));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::InvalidInput);
  MappedFile file;
  if (st.st_size == 0) return file;
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
  // The mapping object may go at once: the view keeps the file mapped.
  const HANDLE mapping = ::CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return fail(win32::error_for(::GetLastError()));
  void* data = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  const DWORD code = ::GetLastError();
  ::CloseHandle(mapping);
  if (data == nullptr) return fail(win32::error_for(code));
  file.data_ = data;
  file.size_ = static_cast<std::size_t>(st.st_size);
  return file;
}

}  // namespace quarnel::sys
