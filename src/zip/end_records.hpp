// The records at an archive's end: the end of central directory record and ZIP64's locator and
// end record. Parsed from bytes here, so the reader (which preads them) and the tail search
// (which is handed them) read the same fields the same way. Not part of the public API.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal.hpp"

namespace quarnel::zip {

inline constexpr std::uint32_t kEocdSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::size_t kEocdSize = 22;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kZip64EocdSize = 56;
inline constexpr std::size_t kMaxCommentSize = 0xffff;

struct EndRecord {
  std::uint16_t disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t count = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  std::uint16_t comment_size = 0;

  // A field at its maximum means the ZIP64 end record holds the real value.
  bool saturated() const { return count == 0xffff || size == 0xffffffffu || offset == 0xffffffffu; }
};

struct Zip64Locator {
  std::uint32_t directory_disk = 0;  // the disk holding the ZIP64 end record
  std::uint64_t record_offset = 0;
  std::uint32_t disks = 0;

  bool multi_volume() const { return directory_disk != 0 || disks > 1; }
};

struct Zip64EndRecord {
  std::uint32_t disk = 0;
  std::uint32_t directory_disk = 0;
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;

  bool multi_volume() const { return disk != 0 || directory_disk != 0; }
};

// Each takes the record's bytes starting at its signature (which the caller has checked).
inline EndRecord parse_end_record(const std::uint8_t* p) {
  return {le16(p + 4), le16(p + 6), le16(p + 10), le32(p + 12), le32(p + 16), le16(p + 20)};
}
inline Zip64Locator parse_zip64_locator(const std::uint8_t* p) {
  return {le32(p + 4), le64(p + 8), le32(p + 16)};
}
inline Zip64EndRecord parse_zip64_end_record(const std::uint8_t* p) {
  return {le32(p + 16), le32(p + 20), le64(p + 32), le64(p + 40), le64(p + 48)};
}

// The position of the last end-record signature in `bytes` that starts before `before` and has
// room for the whole fixed record; the search runs backwards, as the common readers do.
inline std::optional<std::size_t> end_record_before(std::span<const std::uint8_t> bytes,
                                                    std::size_t before) {
  if (bytes.size() < kEocdSize) return std::nullopt;
  for (std::size_t i = std::min(before, bytes.size() - kEocdSize + 1); i-- > 0;) {
    if (le32(bytes.data() + i) == kEocdSig) return i;
  }
  return std::nullopt;
}

}  // namespace quarnel::zip
