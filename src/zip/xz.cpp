// Method 95: an .xz stream through liblzma, with a memory limit so a hostile header cannot make
// the decoder allocate a huge dictionary.
#include <lzma.h>

#include <fmt/format.h>
#include <memory>

#include "internal.hpp"

namespace quarnel::zip {

namespace {

constexpr std::uint64_t kMemoryLimit = std::uint64_t{512} << 20;

struct Unxz {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~Unxz() { lzma_end(&strm); }
};

}  // namespace

Result<Decoder> make_xz_decoder(const CodecParams&) {
  auto st = std::make_shared<Unxz>();
  if (lzma_stream_decoder(&st->strm, kMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
    return std::unexpected("cannot start the XZ decoder");
  }
  return Decoder{[st](std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      bool input_end) -> Result<Step> {
    lzma_stream& s = st->strm;
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // With LZMA_CONCATENATED the end is only reported once told that no input follows.
    lzma_ret rc = lzma_code(&s, input_end ? LZMA_FINISH : LZMA_RUN);
    Step step{in.size() - s.avail_in, out.size() - s.avail_out, rc == LZMA_STREAM_END};
    switch (rc) {
      case LZMA_OK:
      case LZMA_STREAM_END:
      case LZMA_BUF_ERROR:
        return step;
      case LZMA_MEMLIMIT_ERROR:
        return std::unexpected(fmt::format("XZ data needs more than {} MiB of memory",
                                           kMemoryLimit >> 20));
      case LZMA_MEM_ERROR:
        return std::unexpected("out of memory while decoding XZ");
      case LZMA_FORMAT_ERROR:
        return std::unexpected("XZ data is corrupt (not an XZ stream)");
      case LZMA_OPTIONS_ERROR:
        return std::unexpected("XZ data uses unsupported options");
      default:
        return std::unexpected(fmt::format("XZ data is corrupt (liblzma error {})",
                                           static_cast<int>(rc)));
    }
  }};
}

}  // namespace quarnel::zip
