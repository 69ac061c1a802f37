#include <gcrypt.h>

#include <limits>
#include <memory>

#include "minisign_crypto.hpp"

namespace quarnel::updater::crypto {

namespace {

struct SexpFree {
  void operator()(gcry_sexp* s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool ready() {
  // The digest code in sys may have initialised the library already; it is
  // initialised once, by whichever user comes first.
  static const bool ok = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ok;
}

std::string_view not_ready_text() { return "libgcrypt could not be initialised"; }

// The same strictness as libsodium's decoder on the other platforms, so a
// signature is accepted or refused alike everywhere.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  unsigned acc_len = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) break;
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xffffu;
    acc_len += 6;
    if (acc_len >= 8) {
      acc_len -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> acc_len));
    }
  }
  if (acc_len > 4 || (acc & ((1u << acc_len) - 1u)) != 0) return std::nullopt;
  for (unsigned pad = acc_len / 2; pad > 0; --pad, ++i) {
    if (i >= text.size() || text[i] != '=') return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

Blake2b512 blake2b_512(std::span<const std::uint8_t> data) {
  Blake2b512 digest{};
  if (ready()) gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
  return digest;
}

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 32>& public_key) {
  if (!ready() || message.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  gcry_sexp_t raw = nullptr;
  // "(flags eddsa)" selects EdDSA (RFC 8032) rather than ECDSA on the curve.
  if (gcry_sexp_build(&raw, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q%b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0) {
    return false;
  }
  Sexp key(raw);
  if (gcry_sexp_build(&raw, nullptr, "(sig-val(eddsa(r%b)(s%b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0) {
    return false;
  }
  Sexp sig(raw);
  if (gcry_sexp_build(&raw, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  Sexp data(raw);
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace quarnel::updater::crypto
