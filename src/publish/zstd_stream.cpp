#include "zstd_stream.hpp"

#include <fmt/core.h>
#include <zstd.h>

namespace quarnel::publish::zstd {

namespace {

class LibStream final : public Stream {
 public:
  explicit LibStream(ZSTD_CCtx* cctx) : cctx_(cctx) {}
  ~LibStream() override { ZSTD_freeCCtx(cctx_); }
  Result<std::size_t> step(const char* in, std::size_t in_size, std::size_t& in_pos, char* out,
                           std::size_t out_cap, std::size_t& out_pos, bool last) override {
    ZSTD_inBuffer input{in, in_size, in_pos};
    ZSTD_outBuffer output{out, out_cap, out_pos};
    std::size_t remaining = ZSTD_compressStream2(cctx_, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
    in_pos = input.pos;
    out_pos = output.pos;
    if (ZSTD_isError(remaining)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(remaining)));
    return remaining;
  }

 private:
  ZSTD_CCtx* cctx_;
};

}  // namespace

bool available() { return true; }

Result<std::unique_ptr<Stream>> Stream::start(std::uint64_t size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return fail("cannot start zstd");
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  return std::unique_ptr<Stream>(new LibStream(cctx));
}

}  // namespace quarnel::publish::zstd
