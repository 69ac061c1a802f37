// MD5 from OpenSSL's libcrypto, the POSIX builds' digest library.
#include <openssl/evp.h>

#include "sys/md5.hpp"

namespace quarnel {

struct Md5::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { EVP_MD_CTX_free(ctx); }
};

void Md5::Free::operator()(State* state) const { delete state; }

Md5::Md5() : state_(new State) {
  failed_ = !state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) != 1;
}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t size) {
  if (!failed_ && EVP_DigestUpdate(state_->ctx, data, size) != 1) failed_ = true;
}

Result<std::string> Md5::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) {
    failed_ = true;
    return fail("MD5 is not available");
  }
  failed_ = true;  // a finished context takes no more input
  return hex(digest, length);
}

}  // namespace quarnel
