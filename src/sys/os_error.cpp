#include "sys/os_error.hpp"

#include <fmt/core.h>

#include <cstring>

namespace quarnel {

std::string os_error_text(int errnum, OsText form) {
  char buf[256];
  buf[0] = '\0';
  // The GNU variant returns the text (possibly static); the XSI one fills buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
#else
  const char* text = ::strerror_r(errnum, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  if (form == OsText::Bare) return text;
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace quarnel
