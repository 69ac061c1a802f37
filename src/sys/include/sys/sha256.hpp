#pragma once
// SHA-256 of a buffer, from the system's digest library (OpenSSL's on POSIX,
// libgcrypt's on Windows).
#include <array>
#include <cstdint>
#include <string_view>

namespace quarnel::sys {

using Sha256 = std::array<std::uint8_t, 32>;

// All zero bytes when the library cannot make one.
Sha256 sha256(std::string_view bytes);

}  // namespace quarnel::sys
