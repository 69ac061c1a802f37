// SHA-256 from libgcrypt, the digest library Windows builds have.
#include <gcrypt.h>

#include "gcrypt_ready.hpp"
#include "sys/sha256.hpp"

namespace quarnel::sys {

Sha256 sha256(std::string_view bytes) {
  Sha256 h{};
  if (detail::gcrypt_ready()) gcry_md_hash_buffer(GCRY_MD_SHA256, h.data(), bytes.data(), bytes.size());
  return h;
}

}  // namespace quarnel::sys
