#include <sodium.h>

#include "minisign_crypto.hpp"

namespace quarnel::updater::crypto {

bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view not_ready_text() { return "libsodium could not be initialised"; }

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  ready();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

Blake2b512 blake2b_512(std::span<const std::uint8_t> data) {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  Blake2b512 digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return digest;
}

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 32>& public_key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace quarnel::updater::crypto
