#pragma once
// Streaming MD5, so that large files are hashed chunk by chunk.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "lib/result.hpp"

struct evp_md_ctx_st;

namespace quarnel::publish {

struct Md5 {
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx;
};

Md5 md5_begin();
void md5_update(Md5& md5, std::span<const std::byte> bytes);
// 32 lowercase hex digits; the state cannot be used afterwards.
std::string md5_hex(Md5& md5);

}  // namespace quarnel::publish
