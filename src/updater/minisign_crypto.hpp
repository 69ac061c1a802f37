#pragma once
// The few primitives minisign needs, from whichever library the platform
// has: libsodium where it is packaged, libgcrypt on Windows. The minisign
// format itself is read in minisign.cpp, once for every platform.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarnel::updater::crypto {

// False when the library cannot be used at all; not_ready_text() says so.
bool ready();
std::string_view not_ready_text();

// Standard padded Base64, all of `text`: no white space, no missing
// padding, no stray bits after the last byte.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text);

using Blake2b512 = std::array<std::uint8_t, 64>;
Blake2b512 blake2b_512(std::span<const std::uint8_t> data);

// Ed25519 (RFC 8032, pure form) over `message`.
bool ed25519_verify(const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 32>& public_key);

}  // namespace quarnel::updater::crypto
