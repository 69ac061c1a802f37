#pragma once
// Windows only: UTF-8 to the UTF-16 the wide Win32 calls take and back, paths
// in the form Win32 accepts beyond 260 characters, and the system's failure
// codes (GetLastError) as this program's errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace quarnel::sys::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The path as CreateFileW and MoveFileExW should get it: see
// extended_length_form (win_path.hpp), applied to the widened text.
std::wstring file_api_path(std::string_view utf8_path);

// The errno value closest to a Win32 failure code, so rules written against
// errno (disk full, missing file, no permission) hold on Windows too.
int errno_for(std::uint32_t code);

// A LocalIo failure: the system's message and the code,
// "Access is denied. (os error 5)", os_errno = errno_for(code).
Error error_for(std::uint32_t code);

}  // namespace quarnel::sys::win32
