// Signatures made once with the minisign tool (0.11) and kept here, so the
// check runs where the tool cannot be started (under Wine) and pins the
// same bytes on every platform's crypto library.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>

#include "minisign_crypto.hpp"
#include "updater/minisign.hpp"

namespace quarnel::updater {
namespace {

// printf 'quarnel release archive\0with a zero byte\n'
const std::string kData("quarnel release archive\0with a zero byte\n", 41);

// Key A (id 4CFDF43CEA9890B5) signed kData; key B is another key.
constexpr std::string_view kKeyA =
    "untrusted comment: minisign public key 4CFDF43CEA9890B5\n"
    "RWS1kJjqPPT9TLOLkZ0D0uPS7cqHYdfUpocqewY+T7c4PZ57wBf9xhX/\n";
constexpr std::string_view kKeyB =
    "untrusted comment: minisign public key E5EAB6614AAE4A56\n"
    "RWRWSq5KYbbq5X0w+3SQbiI7+KNtxLtZTRnlOnNBNzftDBQ2GNChCUja\n";
// minisign -S (pre-hashed, "ED").
constexpr std::string_view kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUS1kJjqPPT9TOb/9gdXzbEbz9occTb04w3XiLrjBxC9lbtTBaqPeM8a5rh77sqH5XsiMrhdRHyblzMVo8uRUvLA8Sq8R2P+wAo=\n"
    "trusted comment: timestamp:1766000000\tfile:quarnel-launcher-0.3.0-windows-x86_64.zip\n"
    "wOg0RA9aEMYqlHiOSicwMvKD/K3GHWaMmGJaV89S8DDOy33fyKqolsFYe0HbZHesiX+oXJFgpGrdbqwMmmjoCw==\n";
// minisign -S -l (legacy, "Ed").
constexpr std::string_view kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWS1kJjqPPT9THh+YnQNhZFhdvP2yjzhmePi5E+mUtpGF2V6n6d57egAMooeQUVV/uGLcspB8fvwGYP1HSljs3y1J9DSvn4rxQQ=\n"
    "trusted comment: timestamp:1766000000\tfile:quarnel-launcher-0.3.0-windows-x86_64.zip\n"
    "zLKyKUSpiMTcZbcrOyu2Ht8ohCHIIfVLmimTG3Ef4iqS29n2Pxxo9G+6pQrhcd/t8SKZsgaSbHgWFtaQMEssAg==\n";

std::string to_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(MinisignVectors, VerifiesAndRefuses) {
  std::string tampered = kData;
  tampered.back() ^= 1;
  std::string forged(kPrehashed);
  forged.replace(forged.find("timestamp:1766"), 14, "timestamp:1767");
  std::string forged_legacy(kLegacy);
  forged_legacy.replace(forged_legacy.find("file:quarnel"), 12, "file:QUARNEL");
  // The data signature of the pre-hashed form, carried by the legacy kind:
  // it signs the digest, not the data, so it must not pass as legacy.
  std::string kind_swapped(kPrehashed);
  {
    const std::size_t line = kind_swapped.find('\n') + 1;
    const std::size_t len = kind_swapped.find('\n', line) - line;
    auto raw = crypto::from_base64(std::string_view(kind_swapped).substr(line, len));
    ASSERT_TRUE(raw.has_value());
    std::string swapped(raw->begin(), raw->end());
    swapped[1] = 'd';
    kind_swapped.replace(line, len, to_base64(swapped));
  }

  std::string truncated(kPrehashed);
  {
    const std::size_t line = truncated.find('\n') + 1;
    truncated.erase(line + 20, truncated.find('\n', line) - line - 20);
  }

  struct Case {
    const char* name;
    const std::string& data;
    std::string signature, key, error;  // error empty: verifies
  };
  const std::string a = to_base64(kKeyA), b = to_base64(kKeyB);
  const std::string short_b64 = to_base64(kPrehashed).substr(0, to_base64(kPrehashed).size() - 1);
  const Case cases[] = {
      {"pre-hashed", kData, to_base64(kPrehashed), a, ""},
      {"legacy", kData, to_base64(kLegacy), a, ""},
      {"pre-hashed, data changed", tampered, to_base64(kPrehashed), a,
       "The signature verification failed"},
      {"legacy, data changed", tampered, to_base64(kLegacy), a, "The signature verification failed"},
      {"trusted comment changed", kData, to_base64(forged), a, "The signature verification failed"},
      {"legacy, trusted comment changed", kData, to_base64(forged_legacy), a,
       "The signature verification failed"},
      {"kind letter changed", kData, to_base64(kind_swapped), a, "The signature verification failed"},
      {"another key", kData, to_base64(kPrehashed), b,
       "The signature was created with a different key than the one provided"},
      // What the platform's Base64 decoder and the format reading refuse.
      {"signature is not minisign", kData, to_base64("just some text\n"), a,
       "Invalid encoding in minisign data"},
      {"signature line cut short", kData, to_base64(truncated), a, "Invalid encoding in minisign data"},
      {"key is not minisign", kData, to_base64(kPrehashed), to_base64("untrusted comment: x\nAAAA\n"),
       "Invalid encoding in minisign data"},
      {"signature not base64", kData, "not*base64", a, "The signature `not*base64` is not valid Base64"},
      {"signature one character short", kData, short_b64, a,
       "The signature `" + short_b64 + "` is not valid Base64"},
      {"key not base64", kData, to_base64(kPrehashed), "%%%", "The public key `%%%` is not valid Base64"},
  };
  for (const auto& c : cases) {
    auto r = verify_signature(bytes_of(c.data), c.signature, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(MinisignVectors, DecodesTheTool) {
  auto key = decode_public_key(kKeyA);
  ASSERT_TRUE(key.has_value());
  const std::array<std::uint8_t, 8> id = {0xB5, 0x90, 0x98, 0xEA, 0x3C, 0xF4, 0xFD, 0x4C};
  EXPECT_EQ(key->key_id, id);  // little-endian, as the tool prints it reversed
  auto sig = decode_signature(kLegacy);
  ASSERT_TRUE(sig.has_value());
  EXPECT_FALSE(sig->prehashed);
  EXPECT_EQ(sig->key_id, id);
  EXPECT_EQ(sig->trusted_comment, "timestamp:1766000000\tfile:quarnel-launcher-0.3.0-windows-x86_64.zip");
}

// Base64 as strict on every platform: what one library refuses, the other
// must refuse too, or a signature file would verify on one system only.
TEST(MinisignBase64, StrictPaddedForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"QQ", std::nullopt},        // padding missing
      {"QQ=", std::nullopt},       // padding short
      {"QR==", std::nullopt},      // bits after the last byte
      {"Q===", std::nullopt},      // a lone character
      {"QUJD=", std::nullopt},     // padding where none belongs
      {"QQ==QQ==", std::nullopt},  // data after the padding
      {"QUJD\n", std::nullopt},    // white space
      {" QUJD", std::nullopt},
      {"QU JD", std::nullopt},
      {"QUJ-", std::nullopt},      // URL-safe alphabet
  };
  for (const auto& c : cases) {
    auto got = crypto::from_base64(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(got.has_value()) << '"' << c.text << '"';
      continue;
    }
    ASSERT_TRUE(got.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << '"' << c.text << '"';
  }
}

TEST(MinisignCrypto, Blake2b512) {
  // BLAKE2b-512("abc"), RFC 7693 appendix A.
  const std::string abc = "abc";
  const auto d = crypto::blake2b_512(bytes_of(abc));
  std::string hex;
  for (auto byte : d) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(hex,
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

}  // namespace
}  // namespace quarnel::updater
