// Methods 93 and 20: Zstandard through libzstd's streaming decoder. Several frames may follow
// one another; bytes after the last frame that do not start a frame are ignored as padding.
#include <zstd.h>

#include <fmt/format.h>
#include <memory>

#include "internal.hpp"

namespace quarnel::zip {

namespace {

struct Unzstd {
  ZSTD_DCtx* ctx = nullptr;
  bool at_frame_end = false;
  ~Unzstd() { ZSTD_freeDCtx(ctx); }
};

bool starts_frame(std::span<const std::uint8_t> in) {
  std::uint32_t magic = le32(in.data());
  return magic == ZSTD_MAGICNUMBER ||
         (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

}  // namespace

Result<Decoder> make_zstd_decoder(const CodecParams&) {
  auto st = std::make_shared<Unzstd>();
  st->ctx = ZSTD_createDCtx();
  if (st->ctx == nullptr) return std::unexpected("cannot start the Zstandard decoder");
  // A 128 MiB window at most (libzstd's default), stated here so the bound is visible.
  ZSTD_DCtx_setParameter(st->ctx, ZSTD_d_windowLogMax, 27);
  return Decoder{[st](std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      bool input_end) -> Result<Step> {
    if (st->at_frame_end) {
      if (in.size() < 4 && !input_end) return Step{};
      if (in.size() < 4 || !starts_frame(in)) return Step{0, 0, true};
      st->at_frame_end = false;
    }
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    std::size_t rc = ZSTD_decompressStream(st->ctx, &ob, &ib);
    if (ZSTD_isError(rc)) {
      return std::unexpected(fmt::format("Zstandard data is corrupt ({})", ZSTD_getErrorName(rc)));
    }
    if (rc == 0) st->at_frame_end = true;  // frame decoded and fully flushed
    return Step{ib.pos, ob.pos, false};
  }};
}

}  // namespace quarnel::zip
