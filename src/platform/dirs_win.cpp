// Locations on Windows: the application-data folders come from the Known
// Folders API, which answers even where the environment variables of the
// same names are missing or stale; other names from the environment.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/dirs.hpp"
#include "sys/win32.hpp"

namespace quarnel::platform {

namespace {

std::optional<std::string> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') out = sys::win32::narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

Env system_env() {
  return Env{
      [](const char* name) -> std::optional<std::string> {
        const std::string_view wanted = name;
        if (wanted == "LOCALAPPDATA") return known_folder(FOLDERID_LocalAppData);
        if (wanted == "APPDATA") return known_folder(FOLDERID_RoamingAppData);
        const wchar_t* value = ::_wgetenv(sys::win32::widen(wanted).c_str());
        if (value == nullptr) return std::nullopt;
        return sys::win32::narrow(value);
      },
      []() -> std::optional<std::string> { return known_folder(FOLDERID_Profile); },
  };
}

}  // namespace quarnel::platform
