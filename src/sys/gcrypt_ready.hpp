#pragma once
// libgcrypt wants its version check once before any other call; every user
// of the library in this layer asks here first.
#include <gcrypt.h>

namespace quarnel::sys::detail {

inline bool gcrypt_ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

}  // namespace quarnel::sys::detail
