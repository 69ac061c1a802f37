#include <windows.h>

#include <io.h>

#include "sys/mapped_file.hpp"
#include "sys/win32.hpp"

namespace quarnel::sys {

void MappedFile::release() {
  if (data_) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

Result<void*> MappedFile::map(int fd, std::size_t) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // The mapping object may go at once: the view keeps the file mapped.
  const HANDLE mapping = ::CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return fail(win32::error_for(::GetLastError()));
  void* data = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  const DWORD code = ::GetLastError();
  ::CloseHandle(mapping);
  if (data == nullptr) return fail(win32::error_for(code));
  return data;
}

}  // namespace quarnel::sys
