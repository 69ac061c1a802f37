#include "zstd_stream.hpp"

namespace quarnel::publish::zstd {

bool available() { return false; }

Result<std::unique_ptr<Stream>> Stream::start(std::uint64_t) {
  return fail("zstd is not available in this build");
}

}  // namespace quarnel::publish::zstd
