/*
 * Builds a zip archive in memory from a list of items. Each item's local header and data go
 * straight to the output, while its directory entry collects in a second string that is appended
 * at the end with the closing record. The same items give the same bytes with the same zlib, as
 * the date is fixed.
 */
#include "support/zip_writer.hpp"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace testsupport {

namespace {

// Zip numbers are little-endian: 0x0314 is written as 14 03.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib leave out its own header and checksum, as zip method 8 expects.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Freed before rc is checked, so a failure does not leak the state.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

// Sizes and offsets are narrowed to 32 bits and the entry count to 16, so the archive must stay
// within those limits.
std::string zip_archive(const std::vector<ZipItem>& items) {
  std::string out;
  std::string central;
  for (const auto& item : items) {
    // The checksum covers the data before compression.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
    const std::string stored = item.deflate ? raw_deflate(item.data) : item.data;
    const unsigned method = item.deflate ? 8 : 0;
    // Taken before the local header is written, as the directory entry must point at its start.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const bool folder = !item.name.empty() && item.name.back() == '/';
    // Unix entries say so in "version made by"; DOS ones carry the folder bit.
    const unsigned made_by = item.mode != 0 ? 0x0314 : 0x0014;
    // The mode fills the upper half: 0100644 gives 0x81A40000, and a folder of 040755 gives
    // 0x41ED0010.
    const std::uint32_t external = item.mode != 0 ? (item.mode << 16) | (folder ? 0x10u : 0u) : (folder ? 0x10u : 0u);

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);  // names are UTF-8
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, static_cast<std::uint32_t>(item.data.size()));
    put16(out, static_cast<unsigned>(item.name.size()));
    put16(out, 0);
    out += item.name;
    out += stored;

    put32(central, 0x02014b50);
    put16(central, made_by);
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(stored.size()));
    put32(central, static_cast<std::uint32_t>(item.data.size()));
    put16(central, static_cast<unsigned>(item.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, external);
    put32(central, offset);
    central += item.name;
  }
  // The directory starts where the last item's data ends; readers find it through this offset in
  // the closing record.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(items.size()));
  put16(out, static_cast<unsigned>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace testsupport
