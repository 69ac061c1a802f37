// SHA-256 from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <cstring>

#include "sys/sha256.hpp"

namespace quarnel::sys {

Sha256 sha256(std::string_view bytes) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Sha256 h{};
  if (EVP_Digest(bytes.data(), bytes.size(), full, &len, EVP_sha256(), nullptr) == 1) {
    std::memcpy(h.data(), full, h.size());
  }
  return h;
}

}  // namespace quarnel::sys
