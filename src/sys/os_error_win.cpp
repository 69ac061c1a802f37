#include <fmt/core.h>

#include <cstring>

#include "sys/os_error.hpp"

namespace quarnel {

std::string os_error_text(int errnum, OsText form) {
  char buf[256];
  if (::strerror_s(buf, sizeof buf, errnum) != 0) std::strcpy(buf, "Unknown error");
  if (form == OsText::Bare) return buf;
  return fmt::format("{} (os error {})", buf, errnum);
}

}  // namespace quarnel
