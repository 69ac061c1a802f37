#pragma once
// The zstd compressor behind the archive writer, apart so that a build
// without the library (Windows) still writes deflate and stored entries.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sys/result.hpp"

namespace quarnel::publish::zstd {

// False in a build without zstd: the method is then refused up front.
bool available();

class Stream {
 public:
  // One entry of `size` bytes at the default level.
  static Result<std::unique_ptr<Stream>> start(std::uint64_t size);
  virtual ~Stream() = default;
  // Compresses in[in_pos..in_size) into out[out_pos..out_cap), moving both
  // positions; `last` ends the frame. Returns what is still to flush (0 once
  // a last call has written everything).
  virtual Result<std::size_t> step(const char* in, std::size_t in_size, std::size_t& in_pos, char* out,
                                   std::size_t out_cap, std::size_t& out_pos, bool last) = 0;
};

}  // namespace quarnel::publish::zstd
