// Method 12: BZIP2 through libbz2. Concatenated streams (parallel compressors write them) are
// decoded one after another.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "internal.hpp"

namespace quarnel::zip {

namespace {

// Decodes BZIP2 data by handing the caller's input and output spans to libbz2 one step at a time.
// The decoder's lambda keeps a shared Bunzip, which holds the library state and a flag saying that
// a stream has just ended. Reaching that end does not finish the decoder: the next call looks at
// the following bytes and either restarts libbz2 or reports the finish.
struct Bunzip {
  bz_stream bz{};
  bool ready = false;
  bool between_streams = false;

  bool start() {
    // Null allocator fields make libbz2 use malloc and free; clearing also wipes what an ended
    // stream left behind.
    std::memset(&bz, 0, sizeof bz);
    ready = BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK;
    return ready;
  }
  void stop() {
    if (ready) BZ2_bzDecompressEnd(&bz);
    ready = false;
  }
  ~Bunzip() { stop(); }
};

}  // namespace

Result<Decoder> make_bzip2_decoder(const CodecParams&) {
  auto st = std::make_shared<Bunzip>();
  if (!st->start()) return std::unexpected("cannot start the BZIP2 decoder");
  return Decoder{[st](std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      bool input_end) -> Result<Step> {
    if (st->between_streams) {
      // Another stream follows only if its magic does; anything else is trailing padding.
      if (in.size() < 3 && !input_end) return Step{};
      // Too few bytes at the end of input, or other bytes, finish the decoder with nothing
      // consumed.
      if (in.size() < 3 || std::memcmp(in.data(), "BZh", 3) != 0) return Step{0, 0, true};
      st->stop();
      if (!st->start()) return std::unexpected("cannot restart the BZIP2 decoder");
      st->between_streams = false;
    }
    bz_stream& bz = st->bz;
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    bz.avail_in = static_cast<unsigned>(std::min<std::size_t>(in.size(), UINT_MAX));
    bz.next_out = reinterpret_cast<char*>(out.data());
    bz.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT_MAX));
    // libbz2 counts these fields down, so usage is a difference: 4096 offered and 96 left means
    // 4000 consumed.
    unsigned avail_in = bz.avail_in;
    unsigned avail_out = bz.avail_out;
    int rc = BZ2_bzDecompress(&bz);
    Step step{avail_in - bz.avail_in, avail_out - bz.avail_out, false};
    switch (rc) {
      case BZ_OK:
        return step;
      case BZ_STREAM_END:
        st->between_streams = true;
        return step;
      case BZ_MEM_ERROR:
        return std::unexpected("out of memory while decoding BZIP2");
      case BZ_DATA_ERROR_MAGIC:
        return std::unexpected("BZIP2 data is corrupt (bad stream header)");
      default:
        return std::unexpected(fmt::format("BZIP2 data is corrupt (libbz2 error {})", rc));
    }
  }};
}

}  // namespace quarnel::zip
