/*
 * Builds ZIP archives in memory and drains archive entries into a result that tests can inspect.
 * The builder writes local records first, then the central directory, then the end record, because
 * each later part stores offsets or sizes measured from the earlier ones. Header fields come
 * straight from the given entries without cross-checks, so contradictory values reach the reader
 * intact.
 */
#include "support.hpp"

#include <zlib.h>

#include <vector>

namespace ziptest {

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// A failed read keeps the bytes gathered before it, so callers can check data and error together;
// open_failed separates a refusal at open from a failure midway.
ReadOutcome read_entry(const quarnel::zip::Archive& archive, std::size_t i, std::size_t chunk) {
  ReadOutcome out;
  auto reader = archive.open_entry(i);
  if (!reader) {
    out.error = reader.error();
    out.open_failed = true;
    return out;
  }
  std::vector<char> buf(chunk);
  while (true) {
    auto n = reader->read(buf.data(), buf.size());
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buf.data(), *n);
  }
}

RawEntry stored(std::string name, std::string content) {
  RawEntry e;
  e.name = std::move(name);
  // The CRC and size must be taken before content is moved away.
  e.crc = crc32_of(content);
  e.uncompressed_size = content.size();
  e.data = std::move(content);
  return e;
}

namespace {
// Writes the low 16 bits, least significant byte first: 0x4b50 becomes 50 4b.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
}  // namespace

Built build_zip(const std::vector<RawEntry>& entries, std::string_view comment) {
  Built b;
  for (const auto& e : entries) {
    b.local_offsets.push_back(b.bytes.size());
    std::string& s = b.bytes;
    put32(s, 0x04034b50);
    put16(s, 63);
    put16(s, e.flags);
    put16(s, e.method);
    put32(s, 0);  // time, date
    put32(s, e.crc);
    put32(s, static_cast<std::uint32_t>(e.data.size()));
    // Only the low 32 bits survive: a size of 0x100000005 is written as 5.
    put32(s, static_cast<std::uint32_t>(e.uncompressed_size));
    put16(s, static_cast<std::uint32_t>(e.name.size()));
    put16(s, static_cast<std::uint32_t>(e.local_extra.size()));
    s += e.name;
    s += e.local_extra;
    s += e.data;
  }
  b.cd_offset = b.bytes.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    b.central_offsets.push_back(b.bytes.size());
    std::string& s = b.bytes;
    put32(s, 0x02014b50);
    put16(s, e.version_made_by);
    put16(s, 63);
    put16(s, e.flags);
    put16(s, e.method);
    put32(s, 0);
    put32(s, e.crc);
    put32(s, static_cast<std::uint32_t>(e.data.size()));
    put32(s, static_cast<std::uint32_t>(e.uncompressed_size));
    put16(s, static_cast<std::uint32_t>(e.name.size()));
    put16(s, 0);  // extra
    put16(s, 0);  // comment
    put16(s, 0);  // disk
    put16(s, 0);  // internal attributes
    put32(s, e.external_attributes);
    // Relies on the first loop having pushed one offset per entry, in the same order.
    put32(s, static_cast<std::uint32_t>(b.local_offsets[i]));
    s += e.name;
  }
  // Measured before the end record is appended, which would otherwise be counted in.
  std::size_t cd_size = b.bytes.size() - b.cd_offset;
  b.eocd_offset = b.bytes.size();
  std::string& s = b.bytes;
  put32(s, 0x06054b50);
  put16(s, 0);
  put16(s, 0);
  // The count wraps at 16 bits, so 65537 entries are recorded as 1.
  put16(s, static_cast<std::uint32_t>(entries.size()));
  put16(s, static_cast<std::uint32_t>(entries.size()));
  put32(s, static_cast<std::uint32_t>(cd_size));
  put32(s, static_cast<std::uint32_t>(b.cd_offset));
  put16(s, static_cast<std::uint32_t>(comment.size()));
  s += comment;
  return b;
}

}  // namespace ziptest
