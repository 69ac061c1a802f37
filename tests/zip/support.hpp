// Helpers shared by the ZIP reader tests: temporary directories, running tools, reading entries,
// snapshots of extracted trees and hand-written archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip.hpp"

namespace ziptest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool have_tool(const std::string& name);
// Runs a shell command; returns its exit status (-1 when it did not exit normally).
int run(const std::string& command);
std::string quote(const fs::path& p);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view data);
std::string md5_hex(std::string_view data);
std::uint32_t crc32_of(std::string_view data);

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, std::uint32_t seed);

struct ReadOutcome {
  std::string data;
  std::optional<std::string> error;  // set when open_entry or a read failed
  bool open_failed = false;
};
// Opens entry i and reads it to the end in chunks of `chunk` bytes.
ReadOutcome read_entry(const quarnel::zip::Archive& archive, std::size_t i, std::size_t chunk);

struct Node {
  enum Kind { kFile, kDir, kLink } kind;
  std::string content;  // file bytes or link target
  unsigned mode = 0;    // permission bits (07777)
};
// Every file, directory and link below root, keyed by relative path.
std::map<std::string, Node> snapshot(const fs::path& root);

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
