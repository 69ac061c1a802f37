// Method 8: raw Deflate through zlib.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <fmt/format.h>
#include <memory>

#include "internal.hpp"

namespace quarnel::zip {

namespace {

struct Inflater {
  z_stream z{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

}  // namespace

Result<Decoder> make_deflate_decoder(const CodecParams&) {
  auto st = std::make_shared<Inflater>();
  // Negative window bits: a bare Deflate stream without zlib header or trailer.
  if (inflateInit2(&st->z, -MAX_WBITS) != Z_OK) return std::unexpected("cannot start inflate");
  st->ready = true;
  return Decoder{[st](std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      bool) -> Result<Step> {
    z_stream& z = st->z;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    uInt avail_in = z.avail_in;
    uInt avail_out = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    Step step{avail_in - z.avail_in, avail_out - z.avail_out, rc == Z_STREAM_END};
    switch (rc) {
      case Z_OK:
      case Z_STREAM_END:
      case Z_BUF_ERROR:  // no progress possible; the reader decides whether that is an error
        return step;
      case Z_MEM_ERROR:
        return std::unexpected("out of memory while inflating");
      default:
        return std::unexpected(
            fmt::format("Deflate data is corrupt ({})", z.msg != nullptr ? z.msg : "zlib error"));
    }
  }};
}

}  // namespace quarnel::zip
