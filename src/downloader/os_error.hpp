#pragma once
// The operating system's description of an error number, in the one form all
// disk messages carry: "No such file or directory (os error 2)".
#include <string>

namespace quarnel {

std::string os_error_text(int errnum);

}  // namespace quarnel
