// MD5 from libgcrypt, the digest library Windows builds have.
#include <gcrypt.h>

#include "gcrypt_ready.hpp"
#include "sys/md5.hpp"

namespace quarnel {

struct Md5::State {
  gcry_md_hd_t hd = nullptr;
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (hd) gcry_md_close(hd);
  }
};

void Md5::Free::operator()(State* state) const { delete state; }

Md5::Md5() : state_(new State) {
  failed_ = !sys::detail::gcrypt_ready() || gcry_md_open(&state_->hd, GCRY_MD_MD5, 0) != 0;
}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t size) {
  if (!failed_) gcry_md_write(state_->hd, data, size);
}

Result<std::string> Md5::finish() {
  if (failed_) return fail("MD5 is not available");
  failed_ = true;  // a finished context takes no more input
  const unsigned char* digest = gcry_md_read(state_->hd, GCRY_MD_MD5);
  if (digest == nullptr) return fail("MD5 is not available");
  const unsigned int length = gcry_md_get_algo_dlen(GCRY_MD_MD5);
  return hex(digest, length);
}

}  // namespace quarnel
