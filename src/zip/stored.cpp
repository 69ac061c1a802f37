// Method 0: the data is the content.
#include <algorithm>
#include <cstring>

#include "internal.hpp"

namespace quarnel::zip {

Result<Decoder> make_stored_decoder(const CodecParams&) {
  return Decoder{[](std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    bool input_end) -> Result<Step> {
    std::size_t n = std::min(in.size(), out.size());
    if (n > 0) std::memcpy(out.data(), in.data(), n);
    return Step{n, n, input_end && n == in.size()};
  }};
}

}  // namespace quarnel::zip
