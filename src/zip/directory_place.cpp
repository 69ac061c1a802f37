// Locating the central directory from an archive's last bytes alone, for a copy of the archive
// that holds only some of its bytes.
#include <fmt/format.h>

#include "end_records.hpp"

namespace quarnel::zip {

static_assert(kEndRecordsMaxSize == kEocdSize + kMaxCommentSize + kZip64LocatorSize + kZip64EocdSize);

namespace {

// The directory as the ZIP64 end record names it, through the locator right before the end
// record at `end_pos` (positions are within `tail`, which starts at `tail_start`).
Result<DirectoryPlace> from_zip64(std::span<const std::uint8_t> tail, std::uint64_t tail_start,
                                  std::size_t end_pos) {
  const std::size_t locator_pos = end_pos - kZip64LocatorSize;
  Zip64Locator locator = parse_zip64_locator(tail.data() + locator_pos);
  if (locator.multi_volume()) return std::unexpected("multi-volume archives are not supported");
  // The record must sit wholly before its locator and within the bytes at hand.
  if (locator.record_offset < tail_start || locator.record_offset - tail_start > locator_pos ||
      locator_pos - (locator.record_offset - tail_start) < kZip64EocdSize) {
    return std::unexpected(fmt::format("ZIP64 end of central directory record at offset {} is not "
                                       "within the archive's end",
                                       locator.record_offset));
  }
  const std::uint8_t* r = tail.data() + (locator.record_offset - tail_start);
  if (le32(r) != kZip64EocdSig) {
    return std::unexpected("ZIP64 end of central directory record not found");
  }
  Zip64EndRecord record = parse_zip64_end_record(r);
  if (record.multi_volume()) return std::unexpected("multi-volume archives are not supported");
  if (record.offset > locator.record_offset || record.size > locator.record_offset - record.offset) {
    return std::unexpected(fmt::format("central directory (offset {}, size {}) overlaps its end records",
                                       record.offset, record.size));
  }
  return DirectoryPlace{record.offset, record.size};
}

Result<DirectoryPlace> from_end_record(std::span<const std::uint8_t> tail, std::uint64_t tail_start,
                                       std::size_t end_pos, const EndRecord& end) {
  // As in the reader, the ZIP64 record wins when present; the classic fields serve only when
  // they hold real values.
  bool has_locator = end_pos >= kZip64LocatorSize &&
                     le32(tail.data() + end_pos - kZip64LocatorSize) == kZip64LocatorSig;
  if (has_locator) {
    auto d = from_zip64(tail, tail_start, end_pos);
    if (d || end.saturated()) return d;
  } else if (end.saturated()) {
    return std::unexpected("ZIP64 end of central directory locator not found");
  }
  if (end.disk != 0 || end.directory_disk != 0) {
    return std::unexpected("multi-volume archives are not supported");
  }
  const std::uint64_t end_at = tail_start + end_pos;
  if (end.offset > end_at || end.size > end_at - end.offset) {
    return std::unexpected(fmt::format("central directory (offset {}, size {}) overlaps its end records",
                                       end.offset, end.size));
  }
  return DirectoryPlace{end.offset, end.size};
}

}  // namespace

Result<DirectoryPlace> find_directory(std::span<const std::byte> bytes, std::uint64_t tail_start) {
  std::span<const std::uint8_t> tail(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::optional<std::string> first_error;
  for (auto pos = end_record_before(tail, tail.size()); pos; pos = end_record_before(tail, *pos)) {
    EndRecord end = parse_end_record(tail.data() + *pos);
    // Only a record whose comment ends the archive: anything else is a signature inside some
    // other data (a comment, an entry), or trailing bytes that a ranged copy cannot vouch for.
    if (*pos + kEocdSize + end.comment_size != tail.size()) continue;
    auto d = from_end_record(tail, tail_start, *pos, end);
    if (d) return d;
    if (!first_error) first_error = std::move(d.error());
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return std::unexpected("not a ZIP archive (no end of central directory record)");
}

}  // namespace quarnel::zip
