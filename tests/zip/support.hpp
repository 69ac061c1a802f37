// Helpers of the ZIP reader tests: the shared file helpers, reading entries and hand-written
// archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "zip/zip.hpp"

namespace ziptest {

using namespace testsupport;

std::uint32_t crc32_of(std::string_view data);

struct ReadOutcome {
  std::string data;
  std::optional<std::string> error;  // set when open_entry or a read failed
  bool open_failed = false;
};
// Opens entry i and reads it to the end in chunks of `chunk` bytes.
ReadOutcome read_entry(const quarnel::zip::Archive& archive, std::size_t i, std::size_t chunk);

// A hand-written archive: the records are written exactly as given, so tests can state sizes,
// CRCs and offsets that no archiver would produce.
struct RawEntry {
  std::string name;
  std::string data;  // bytes as stored (already compressed)
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint16_t flags = 0;
  std::uint16_t version_made_by = 0x031e;  // Unix, 3.0
  std::uint32_t external_attributes = 0100644u << 16;
  std::string local_extra;  // the local header's extra field; the central one stays empty
};
// A stored entry with correct CRC and sizes.
RawEntry stored(std::string name, std::string content);

struct Built {
  std::string bytes;
  std::vector<std::size_t> local_offsets;
  std::vector<std::size_t> central_offsets;
  std::size_t cd_offset = 0;
  std::size_t eocd_offset = 0;
};
Built build_zip(const std::vector<RawEntry>& entries, std::string_view comment = {});

}  // namespace ziptest
