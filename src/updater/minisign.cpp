#include "updater/minisign.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "minisign_crypto.hpp"

namespace quarnel::updater {

namespace {

constexpr std::string_view kInvalid = "Invalid encoding in minisign data";
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

using crypto::from_base64;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Trailing blank lines carry nothing.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::copy(from, from + N, out.begin());
}

}  // namespace

Result<MinisignKey> decode_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail(std::string(kInvalid));
  auto bytes = from_base64(lines[1]);
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail(std::string(kInvalid));
  }
  MinisignKey key;
  copy_to(key.key_id, bytes->data() + 2);
  copy_to(key.key, bytes->data() + 10);
  return key;
}

Result<MinisignSignature> decode_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(std::string(kInvalid));
  }
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64 || (*sig)[0] != 'E') {
    return fail(std::string(kInvalid));
  }
  MinisignSignature out;
  if ((*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[1] != 'd') {
    return fail(std::string(kInvalid));
  }
  copy_to(out.key_id, sig->data() + 2);
  copy_to(out.signature, sig->data() + 10);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(out.global_signature, global->data());
  return out;
}

Result<MinisignKey> decode_public_key_base64(std::string_view pubkey_b64) {
  auto text = from_base64(pubkey_b64);
  if (!text) return fail(fmt::format("The public key `{}` is not valid Base64", pubkey_b64));
  return decode_public_key(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature_b64,
                              std::string_view pubkey_b64) {
  if (!crypto::ready()) return fail(std::string(crypto::not_ready_text()));
  auto key = QUARNEL_TRY(decode_public_key_base64(pubkey_b64));
  auto sig_text = from_base64(signature_b64);
  if (!sig_text) return fail(fmt::format("The signature `{}` is not valid Base64", signature_b64));

  auto as_text = [](const std::vector<std::uint8_t>& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  auto sig = QUARNEL_TRY(decode_signature(as_text(*sig_text)));

  if (key.key_id != sig.key_id) {
    return fail("The signature was created with a different key than the one provided");
  }

  crypto::Blake2b512 digest{};
  std::span<const std::uint8_t> message = data;
  if (sig.prehashed) {
    digest = crypto::blake2b_512(data);
    message = digest;
  }
  if (!crypto::ed25519_verify(sig.signature, message, key.key)) {
    return fail("The signature verification failed");
  }

  // The trusted comment is bound to this signature by the global signature.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (!crypto::ed25519_verify(sig.global_signature, global_message, key.key)) {
    return fail("The signature verification failed");
  }
  return {};
}

}  // namespace quarnel::updater
