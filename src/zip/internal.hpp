// Pieces shared by the reader and the codecs; not part of the public API.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sys/utf8.hpp"
#include "zip/zip.hpp"

namespace quarnel::zip {

// A byte buffer that is not zero-filled: the large I/O and window buffers are always written
// before they are read, and clearing a megabyte per entry is measurable.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t size)
      : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  operator std::span<std::uint8_t>() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// The archive file: a descriptor read with pread, so readers never share a file position.
struct File {
  int fd = -1;
  std::uint64_t size = 0;

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads exactly out.size() bytes at offset, or fails (a short read means a truncated file).
  Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Reads up to out.size() bytes at offset; fewer only at the end of the file.
  Result<std::size_t> read_some(std::uint64_t offset, std::span<std::uint8_t> out) const;
};

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// One decoding step of a codec. The reader hands it the compressed bytes it has buffered and
// room for output; `input_end` says no compressed bytes follow the ones given. The codec reports
// how much it took and gave and whether its stream is complete. A step that neither consumes
// nor produces while input and output room are available means the codec is stuck; the reader
// turns that into an error, so codecs need no loop guards of their own.
struct Step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;
};

struct Decoder {
  std::function<Result<Step>(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                             bool input_end)>
      step;
};

// What a codec may need to know about the entry it decodes.
struct CodecParams {
  std::uint64_t uncompressed_size = 0;
  std::uint16_t flags = 0;
};

Result<Decoder> make_stored_decoder(const CodecParams&);
Result<Decoder> make_deflate_decoder(const CodecParams&);
Result<Decoder> make_deflate64_decoder(const CodecParams&);
Result<Decoder> make_bzip2_decoder(const CodecParams&);
Result<Decoder> make_lzma_decoder(const CodecParams&);
Result<Decoder> make_xz_decoder(const CodecParams&);
Result<Decoder> make_zstd_decoder(const CodecParams&);

// The decoder for a method of the table in methods.cpp; fails for a method
// it does not decode.
Result<Decoder> make_decoder(std::uint16_t method, const CodecParams& params);

// Appends the UTF-8 form of CP437 bytes.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace quarnel::zip
