// Signature checks against signatures made by the minisign tool.
#include <gtest/gtest.h>

#include "updater/fixtures.hpp"
#include "updater/minisign.hpp"

namespace quarnel::updater {
namespace {

using namespace quarnel::test;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key_pair(dir.path(), "release");
    other = make_key_pair(dir.path(), "other");
    data = std::string("release archive bytes\0with a zero", 33);
    write_file(file, data);
    signature = sign(key, file);
    legacy = sign(key, file, true);
  }
  TempDir dir;
  fs::path file = dir.path() / "release.tar.gz";
  MinisignKeyPair key, other;
  std::string data, signature, legacy;
};

TEST_F(Minisign, AcceptsBothSignatureKinds) {
  auto sig = decode_signature(read_file(file.string() + ".minisig"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "timestamp:0\tfile:release.tar.gz");
  auto old = decode_signature(read_file(file.string() + ".legacy.minisig"));
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->prehashed);

  EXPECT_TRUE(verify_signature(bytes_of(data), signature, key.public_b64()).has_value());
  EXPECT_TRUE(verify_signature(bytes_of(data), legacy, key.public_b64()).has_value());
}

TEST_F(Minisign, Refusals) {
  std::string tampered = data;
  tampered[3] ^= 1;
  // A trusted comment changed after signing: the data signature still holds,
  // only the global signature catches it.
  std::string sig_text = read_file(file.string() + ".minisig");
  auto tc = sig_text.find("\ntrusted comment: ") + 18;
  std::string forged_comment = sig_text;
  forged_comment.replace(tc, 9, "timestamp:9");

  struct Case {
    std::string name, data, signature, pubkey, error;
  };
  const std::string pub = key.public_b64();
  const Case cases[] = {
      {"tampered data", tampered, signature, pub, "The signature verification failed"},
      {"tampered data, legacy", tampered, legacy, pub, "The signature verification failed"},
      {"forged trusted comment", data, base64(forged_comment), pub,
       "The signature verification failed"},
      {"other key", data, signature, other.public_b64(),
       "The signature was created with a different key than the one provided"},
      {"signature is not minisign", data, base64("just some text\n"), pub,
       "Invalid encoding in minisign data"},
      {"truncated signature line", data,
       base64(sig_text.substr(0, sig_text.find('\n') + 20) + "\n" +
              sig_text.substr(sig_text.find("trusted comment"))),
       pub, "Invalid encoding in minisign data"},
      {"key is not minisign", data, signature, base64("untrusted comment: x\nAAAA\n"),
       "Invalid encoding in minisign data"},
      {"signature not base64", data, "not*base64", pub,
       "The signature `not*base64` is not valid Base64"},
      {"key not base64", data, signature, "%%%", "The public key `%%%` is not valid Base64"},
  };
  for (const auto& c : cases) {
    auto r = verify_signature(bytes_of(c.data), c.signature, c.pubkey);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(Minisign, QuarnelctlVerify) {
  const std::string ctl = std::string(QUARNEL_BINARY_DIR) + "/src/quarnelctl";
  auto ok = run_command(ctl + " update verify '" + file.string() + "' " + signature + " " +
                        key.public_b64());
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(ok.output, "Signature verified\n");
  auto refused = run_command(ctl + " update verify '" + file.string() + "' " + signature + " " +
                             other.public_b64());
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.output.ends_with(
      "The signature was created with a different key than the one provided\n"))
      << refused.output;
}

}  // namespace
}  // namespace quarnel::updater
