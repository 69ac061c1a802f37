#pragma once
// Path text rules of Win32, kept free of Win32 calls so they are tested on
// every system.
#include <string>
#include <string_view>

namespace quarnel::sys {

// Win32 refuses paths of MAX_PATH (260) characters and more, and directories
// of 248 and more, unless the path is absolute and written with the "\\?\"
// prefix, which also turns off Win32's own clean-up of the text. So a long
// absolute path ("C:\..." or "\\server\share\...") gets the prefix with its
// separators made '\' and its "." and ".." segments resolved here instead;
// short paths, relative paths and already prefixed ones come back with only
// '/' made '\'.
std::wstring extended_length_form(std::wstring_view path);

}  // namespace quarnel::sys
