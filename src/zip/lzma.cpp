// Method 14: LZMA as ZIP stores it: a 2-byte encoder version, a 2-byte properties size (5), the
// 5 LZMA properties, then a raw LZMA1 stream. General-purpose bit 1 says the stream ends with an
// end-of-payload marker; without it the stream ends at the declared uncompressed size. liblzma's
// LZMA1EXT filter takes both the size and that flag, so either form decodes exactly.
#include <lzma.h>

#include <algorithm>
#include <fmt/format.h>
#include <memory>

#include "internal.hpp"
#include "lzma_stream.hpp"

namespace quarnel::zip {

namespace {

constexpr std::size_t kHeaderSize = 9;
// Dictionaries beyond this are refused rather than allocated (7-Zip's largest preset uses 64 MiB).
constexpr std::uint64_t kMaxDictionary = std::uint64_t{1} << 30;

std::string describe_failure(lzma_ret rc) {
  if (rc == LZMA_MEM_ERROR) return "out of memory while decoding LZMA";
  return fmt::format("LZMA data is corrupt (liblzma error {})", static_cast<int>(rc));
}

struct Unlzma {
  lzma_stream strm = LZMA_STREAM_INIT;
  bool started = false;
  CodecParams params;
  ~Unlzma() { lzma_end(&strm); }

  Result<void> start(const std::uint8_t* header) {
    std::uint16_t props_size = le16(header + 2);
    if (props_size != 5) {
      return std::unexpected(fmt::format("unsupported LZMA properties size {}", props_size));
    }
    const std::uint8_t* props = header + 4;
    unsigned d = props[0];
    if (d >= 9 * 5 * 5) return std::unexpected("LZMA properties are invalid");
    lzma_options_lzma opt{};
    opt.lc = d % 9;
    d /= 9;
    opt.lp = d % 5;
    opt.pb = d / 5;
    std::uint64_t dict = le32(props + 1);
    // A dictionary larger than the whole output is never used beyond the output's length.
    dict = std::min<std::uint64_t>(dict, std::max<std::uint64_t>(params.uncompressed_size, 4096));
    dict = std::max<std::uint64_t>(dict, LZMA_DICT_SIZE_MIN);
    if (dict > kMaxDictionary) {
      return std::unexpected(fmt::format("LZMA dictionary of {} bytes is too large", dict));
    }
    opt.dict_size = static_cast<std::uint32_t>(dict);
    opt.ext_flags = (params.flags & 0x0002) != 0 ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    opt.ext_size_low = static_cast<std::uint32_t>(params.uncompressed_size);
    opt.ext_size_high = static_cast<std::uint32_t>(params.uncompressed_size >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret rc = lzma_raw_decoder(&strm, filters);
    if (rc == LZMA_OPTIONS_ERROR) return std::unexpected("unsupported LZMA properties");
    if (rc != LZMA_OK) return std::unexpected(fmt::format("cannot start LZMA decoder ({})",
                                                          static_cast<int>(rc)));
    started = true;
    return {};
  }
};

}  // namespace

Result<Decoder> make_lzma_decoder(const CodecParams& params) {
  auto st = std::make_shared<Unlzma>();
  st->params = params;
  return Decoder{[st](std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      bool input_end) -> Result<Step> {
    if (!st->started) {
      if (in.size() < kHeaderSize) {
        if (input_end) return std::unexpected("LZMA header is truncated");
        return Step{};
      }
      if (auto r = st->start(in.data()); !r) return std::unexpected(r.error());
      return Step{kHeaderSize, 0, false};
    }
    return lzma_step(st->strm, in, out, input_end, describe_failure);
  }};
}

}  // namespace quarnel::zip
