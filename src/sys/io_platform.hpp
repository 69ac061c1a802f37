#pragma once
// What the file seam needs from the system it is built for: the real calls
// for its table, how a failed call is reported, and a path in the form the
// table takes. io_posix.cpp and io_win.cpp hold one each.
#include <filesystem>
#include <string>

#include "sys/io.hpp"
#include "sys/result.hpp"

namespace quarnel::sys::detail {

Syscalls real_syscalls();

// The failure of the table call that has just returned -1.
std::unexpected<Error> call_failure();

// The path as the table's calls take it: native bytes on POSIX, UTF-8 on
// Windows (converted to UTF-16 at the Win32 call).
std::string path_text(const std::filesystem::path& path);
std::filesystem::path text_path(const std::string& text);

}  // namespace quarnel::sys::detail
