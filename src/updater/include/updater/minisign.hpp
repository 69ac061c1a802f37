#pragma once
// Minisign signatures over release archives, checked with libsodium.
//
// The build and the release manifest carry the minisign files Base64-encoded:
// the public key as the two-line .pub text, a signature as the four-line
// .minisig text. Both signature kinds are accepted: "ED" signs the
// BLAKE2b-512 hash of the data, legacy "Ed" signs the data itself.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace quarnel::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED" rather than legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// Text forms; anything malformed is "Invalid encoding in minisign data".
[[nodiscard]] Result<MinisignKey> decode_public_key(std::string_view text);
[[nodiscard]] Result<MinisignSignature> decode_signature(std::string_view text);

// A public key in the Base64 form the build carries.
[[nodiscard]] Result<MinisignKey> decode_public_key_base64(std::string_view pubkey_b64);

// Checks `data` against a Base64 signature file with a Base64 public key.
// Refusals: "The signature `...` is not valid Base64" (or "The public key
// `...`"), "Invalid encoding in minisign data", "The signature was created
// with a different key than the one provided", "The signature verification
// failed" (data or trusted comment).
[[nodiscard]] Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature_b64,
                              std::string_view pubkey_b64);

}  // namespace quarnel::updater
