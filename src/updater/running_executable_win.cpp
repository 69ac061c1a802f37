#include <windows.h>

#include <string>

#include "sys/os_error.hpp"
#include "sys/win32.hpp"
#include "updater/install.hpp"

namespace quarnel::updater {

Result<fs::path> running_executable() {
  static const Result<fs::path> path = []() -> Result<fs::path> {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) {
        return fail(sys::win32::error_for(::GetLastError()).wrapped("Could not find the running executable: "));
      }
      // A name that filled the buffer may have been cut short.
      if (n < buffer.size()) {
        buffer.resize(n);
        return fs::path(buffer);
      }
      buffer.resize(buffer.size() * 2);
    }
  }();
  return path;
}

}  // namespace quarnel::updater
