#pragma once
// The decode step the LZMA and XZ codecs share: one liblzma call over the
// buffers the reader hands in. Each codec names its own failures.
#include <lzma.h>

#include <span>
#include <string>

#include "internal.hpp"

namespace quarnel::zip {

// `describe` turns a liblzma failure code into the codec's text.
inline Result<Step> lzma_step(lzma_stream& s, std::span<const std::uint8_t> in,
                              std::span<std::uint8_t> out, bool input_end,
                              std::string (*describe)(lzma_ret)) {
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  const lzma_ret rc = lzma_code(&s, input_end ? LZMA_FINISH : LZMA_RUN);
  switch (rc) {
    case LZMA_OK:
    case LZMA_STREAM_END:
    case LZMA_BUF_ERROR:  // no progress possible with these buffers; the reader brings more
      return Step{in.size() - s.avail_in, out.size() - s.avail_out, rc == LZMA_STREAM_END};
    default:
      return std::unexpected(describe(rc));
  }
}

}  // namespace quarnel::zip
