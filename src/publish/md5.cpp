#include "publish/md5.hpp"

#include <openssl/evp.h>

namespace quarnel::publish {

void Md5::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Md5 md5_begin() {
  Md5 md5{std::unique_ptr<evp_md_ctx_st, Md5::Free>(EVP_MD_CTX_new())};
  EVP_DigestInit_ex(md5.ctx.get(), EVP_md5(), nullptr);
  return md5;
}

void md5_update(Md5& md5, std::span<const std::byte> bytes) {
  EVP_DigestUpdate(md5.ctx.get(), bytes.data(), bytes.size());
}

std::string md5_hex(Md5& md5) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md5.ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace quarnel::publish
