#pragma once
// The operating system's failures, in the one form every text carries:
// "No such file or directory (os error 2)". A few older texts carry the
// message alone ("Exec format error"); they keep that form, and the number
// travels beside the text all the same.
#include <string>
#include <system_error>

#include "sys/result.hpp"

namespace quarnel {

enum class OsText {
  Numbered,  // "No such file or directory (os error 2)"
  Bare,      // "No such file or directory"
};

std::string os_error_text(int errnum, OsText form = OsText::Numbered);

// A failure of kind LocalIo carrying `errnum` and its text; wrap it with the
// fixed text of the operation: `fail(os_error(errno).wrapped("Failed to ...: "))`.
inline Error os_error(int errnum, OsText form = OsText::Numbered) {
  return Error{os_error_text(errnum, form), ErrorKind::LocalIo, errnum};
}
// The same for the standard library's reports, whose values are errno
// numbers on this system.
inline Error os_error(const std::error_code& ec, OsText form = OsText::Numbered) {
  return os_error(ec.value(), form);
}

inline std::unexpected<Error> os_failure(int errnum, OsText form = OsText::Numbered) {
  return fail(os_error(errnum, form));
}
inline std::unexpected<Error> os_failure(const std::error_code& ec, OsText form = OsText::Numbered) {
  return fail(os_error(ec, form));
}

}  // namespace quarnel
