// Method 95: an .xz stream through liblzma, with a memory limit so a hostile header cannot make
// the decoder allocate a huge dictionary.
#include <lzma.h>

#include <fmt/format.h>
#include <memory>

#include "internal.hpp"
#include "lzma_stream.hpp"

namespace quarnel::zip {

namespace {

constexpr std::uint64_t kMemoryLimit = std::uint64_t{512} << 20;

std::string describe_failure(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEMLIMIT_ERROR: return fmt::format("XZ data needs more than {} MiB of memory", kMemoryLimit >> 20);
    case LZMA_MEM_ERROR: return "out of memory while decoding XZ";
    case LZMA_FORMAT_ERROR: return "XZ data is corrupt (not an XZ stream)";
    case LZMA_OPTIONS_ERROR: return "XZ data uses unsupported options";
    default: return fmt::format("XZ data is corrupt (liblzma error {})", static_cast<int>(rc));
  }
}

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
    // LZMA_CONCATENATED: the end is only reported once told that no input follows.
    return lzma_step(st->strm, in, out, input_end, describe_failure);
  }};
}

}  // namespace quarnel::zip
