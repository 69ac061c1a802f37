#include "directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "sys/io.hpp"
#include "zip/zip.hpp"

namespace quarnel {

namespace {

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

}  // namespace

std::optional<ByteRange> locate_directory(const PartialArchive& partial, ByteRange tail) {
  std::string bytes(tail.size(), '\0');
  auto fd = sys::open_fd(partial.file(), O_RDONLY);
  if (!fd || ::pread(fd->get(), bytes.data(), bytes.size(), static_cast<off_t>(tail.start)) !=
                 static_cast<ssize_t>(bytes.size())) {
    return std::nullopt;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 22) return std::nullopt;
  for (std::size_t pos = bytes.size() - 22 + 1; pos-- > 0;) {
    if (le32(b + pos) != 0x06054b50 || pos + 22 + le16(b + pos + 20) != bytes.size()) continue;
    const std::uint64_t eocd_at = tail.start + pos;
    std::uint64_t offset = le32(b + pos + 16), size = le32(b + pos + 12);
    if (offset == 0xffffffff || size == 0xffffffff || le16(b + pos + 10) == 0xffff) {
      if (pos < 20 || le32(b + pos - 20) != 0x07064b50) return std::nullopt;
      std::uint64_t record = le64(b + pos - 20 + 8);
      if (record < tail.start || record - tail.start + 56 > pos - 20) return std::nullopt;
      const auto* r = b + (record - tail.start);
      if (le32(r) != 0x06064b50) return std::nullopt;
      offset = le64(r + 48);
      size = le64(r + 40);
      if (offset > record || size > record - offset) return std::nullopt;
      return ByteRange{offset, offset + size};
    }
    if (offset > eocd_at || size > eocd_at - offset) return std::nullopt;
    return ByteRange{offset, offset + size};
  }
  return std::nullopt;
}

std::optional<CentralDirectory> read_directory(const PartialArchive& partial, ByteRange tail, ByteRange directory) {
  auto archive = zip::Archive::open(partial.file());
  if (!archive) return std::nullopt;
  const auto& entries = archive->entries();
  std::vector<std::uint64_t> starts;
  for (const auto& e : entries) {
    if (e.local_header_offset >= directory.start) return std::nullopt;
    starts.push_back(e.local_header_offset);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  CentralDirectory out{tail, directory, {}};
  out.entries.reserve(entries.size());
  for (const auto& e : entries) {
    auto next = std::upper_bound(starts.begin(), starts.end(), e.local_header_offset);
    out.entries.push_back(DirectoryEntry{e.name, e.is_directory, e.unix_mode && (*e.unix_mode & 0170000) == 0120000,
                                         ByteRange{e.local_header_offset, next == starts.end() ? directory.start : *next}});
  }
  return out;
}

}  // namespace quarnel
