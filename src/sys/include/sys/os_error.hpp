#pragma once
// The operating system's failures, in the one form every text carries:
// "No such file or directory (os error 2)".
#include <string>

#include "sys/result.hpp"

namespace quarnel {

std::string os_error_text(int errnum);

// A failure of kind LocalIo carrying `errnum` and its text.
inline std::unexpected<Error> os_failure(int errnum) {
  return fail(os_error_text(errnum), ErrorKind::LocalIo, errnum);
}

}  // namespace quarnel
