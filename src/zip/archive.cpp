// Locating and parsing the end records and the central directory.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "end_records.hpp"
#include "file_access.hpp"
#include "internal.hpp"

namespace quarnel::zip {

namespace {

constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

// Reads the central directory in large slices instead of one pread per record.
class Cursor {
 public:
  Cursor(const File& file, std::uint64_t start, std::uint64_t end)
      : file_(file),
        end_(end),
        buf_(static_cast<std::size_t>(std::min<std::uint64_t>(512 * 1024, end - start))) {}

  // Makes [offset, offset + n) available; n never exceeds one record (< 200 KiB).
  Result<const std::uint8_t*> need(std::uint64_t offset, std::size_t n) {
    if (offset > end_ || n > end_ - offset) return std::unexpected("central directory is truncated");
    if (offset < buf_off_ || offset + n > buf_off_ + buf_len_) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), end_ - offset));
      auto got = file_.read_exact(offset, std::span(buf_.data(), want));
      if (!got) return std::unexpected(got.error());
      buf_off_ = offset;
      buf_len_ = want;
    }
    return buf_.data() + (offset - buf_off_);
  }

 private:
  const File& file_;
  std::uint64_t end_;
  Buffer buf_;
  std::uint64_t buf_off_ = 0;
  std::size_t buf_len_ = 0;
};

bool signature_at(const File& file, std::uint64_t offset, std::uint32_t sig) {
  std::uint8_t b[4];
  if (offset > file.size || file.size - offset < 4) return false;
  if (!file.read_exact(offset, b)) return false;
  return le32(b) == sig;
}

struct Directory {
  std::uint64_t start = 0;  // where the first central record really is
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint64_t shift = 0;  // added to every stored offset (data prepended to the archive)
  bool zip64 = false;
};

// Finds the central directory given what an end record claims. Writers that prepend data
// (self-extractors, installers) often leave the offsets relative to the original archive, so
// when nothing is at the stored offset the directory is looked for where it must be, just
// before its end record, and the difference is applied to every offset.
Result<Directory> place_directory(const File& file, std::uint64_t claimed_offset,
                                  std::uint64_t size, std::uint64_t count, std::uint64_t end,
                                  bool zip64) {
  if (size > end) {
    return std::unexpected(
        fmt::format("central directory size {} exceeds the archive's {} bytes", size, end));
  }
  Directory d{0, size, count, 0, zip64};
  if (count == 0 && size == 0) {
    d.start = std::min(claimed_offset, end);
    return d;
  }
  if (claimed_offset <= end && size <= end - claimed_offset &&
      signature_at(file, claimed_offset, kCentralSig)) {
    d.start = claimed_offset;
    return d;
  }
  std::uint64_t expected = end - size;
  if (expected > claimed_offset && signature_at(file, expected, kCentralSig)) {
    d.start = expected;
    d.shift = expected - claimed_offset;
    return d;
  }
  return std::unexpected(fmt::format("no central directory at offset {}", claimed_offset));
}

Result<Directory> from_zip64(const File& file, std::uint64_t eocd_pos) {
  std::uint8_t loc[kZip64LocatorSize];
  if (auto r = file.read_exact(eocd_pos - kZip64LocatorSize, loc); !r) {
    return std::unexpected(r.error());
  }
  Zip64Locator locator = parse_zip64_locator(loc);
  if (locator.multi_volume()) return std::unexpected("multi-volume archives are not supported");
  std::uint64_t record_pos = locator.record_offset;
  std::uint64_t locator_pos = eocd_pos - kZip64LocatorSize;
  if (!(record_pos <= locator_pos && locator_pos - record_pos >= kZip64EocdSize &&
        signature_at(file, record_pos, kZip64EocdSig))) {
    // Prepended data moved it; without an extensible data sector it sits right before the
    // locator.
    if (locator_pos < kZip64EocdSize ||
        !signature_at(file, locator_pos - kZip64EocdSize, kZip64EocdSig)) {
      return std::unexpected("ZIP64 end of central directory record not found");
    }
    record_pos = locator_pos - kZip64EocdSize;
  }
  std::uint8_t rec[kZip64EocdSize];
  if (auto r = file.read_exact(record_pos, rec); !r) return std::unexpected(r.error());
  Zip64EndRecord record = parse_zip64_end_record(rec);
  if (record.multi_volume()) return std::unexpected("multi-volume archives are not supported");
  return place_directory(file, record.offset, record.size, record.count, record_pos, true);
}

Result<Directory> from_eocd(const File& file, std::uint64_t eocd_pos, const std::uint8_t* e) {
  std::optional<std::string> zip64_error;
  if (eocd_pos >= kZip64LocatorSize &&
      signature_at(file, eocd_pos - kZip64LocatorSize, kZip64LocatorSig)) {
    // The ZIP64 record wins when present: some writers leave the classic fields meaningless.
    auto d = from_zip64(file, eocd_pos);
    if (d) return d;
    zip64_error = d.error();
  }
  EndRecord end = parse_end_record(e);
  if (end.disk != 0 || end.directory_disk != 0) {
    if (zip64_error) return std::unexpected(*zip64_error);
    return std::unexpected("multi-volume archives are not supported");
  }
  auto d = place_directory(file, end.offset, end.size, end.count, eocd_pos, false);
  if (!d && zip64_error) return std::unexpected(*zip64_error);
  return d;
}

// Searches backwards from the end, as the common readers do: the end record may be followed by
// a comment of up to 64 KiB and, tolerated, by trailing padding within that range.
Result<Directory> locate_directory(const File& file) {
  if (file.size < kEocdSize) return std::unexpected("not a ZIP archive (file is too small)");
  std::uint64_t tail_len = std::min<std::uint64_t>(file.size, kEocdSize + kMaxCommentSize);
  std::uint64_t tail_pos = file.size - tail_len;
  Buffer tail(static_cast<std::size_t>(tail_len));
  if (auto r = file.read_exact(tail_pos, tail); !r) return std::unexpected(r.error());
  std::optional<std::string> first_error;
  std::span<const std::uint8_t> bytes(tail.data(), tail.size());
  for (auto i = end_record_before(bytes, bytes.size()); i; i = end_record_before(bytes, *i)) {
    auto d = from_eocd(file, tail_pos + *i, tail.data() + *i);
    if (d) return d;
    if (!first_error) first_error = d.error();
  }
  if (first_error) return std::unexpected(*first_error);
  return std::unexpected("not a ZIP archive (no end of central directory record)");
}

void apply_extra_fields(Entry& entry, const std::uint8_t* p, std::size_t len) {
  const std::uint8_t* end = p + len;
  // A malformed extra block (a length running past the end) ends the scan; it is not fatal,
  // since most readers ignore such padding.
  while (end - p >= 4) {
    std::uint16_t id = le16(p);
    std::uint16_t size = le16(p + 2);
    const std::uint8_t* data = p + 4;
    if (size > end - data) break;
    if (id == 0x0001) {
      // ZIP64: only the fields whose classic value is saturated are present, in this order.
      const std::uint8_t* q = data;
      const std::uint8_t* qend = data + size;
      auto take = [&](std::uint64_t& field) {
        if (qend - q >= 8) {
          field = le64(q);
          q += 8;
        }
      };
      if (entry.uncompressed_size == 0xffffffffu) take(entry.uncompressed_size);
      if (entry.compressed_size == 0xffffffffu) take(entry.compressed_size);
      if (entry.local_header_offset == 0xffffffffu) take(entry.local_header_offset);
    } else if (id == 0x7075 && size >= 5 && data[0] == 1) {
      // Info-ZIP Unicode Path: valid only while its CRC matches the stored name.
      std::uint32_t crc = le32(data + 1);
      std::string_view utf8(reinterpret_cast<const char*>(data + 5), size - 5);
      auto name_crc = ::crc32(0, reinterpret_cast<const Bytef*>(entry.raw_name.data()),
                              static_cast<uInt>(entry.raw_name.size()));
      if (crc == name_crc && !utf8.empty() && is_valid_utf8(utf8)) entry.name = utf8;
    }
    p = data + size;
  }
}

}  // namespace

File::~File() {
  if (fd >= 0) file_access::close(fd);
}

Result<std::size_t> File::read_some(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = file_access::read_at(fd, out.data() + done, out.size() - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("read error at offset {}: {}", offset + done,
                                         std::strerror(errno)));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> File::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > size || out.size() > size - offset) {
    return std::unexpected(fmt::format("archive is truncated (needs {} bytes at offset {})",
                                       out.size(), offset));
  }
  auto got = read_some(offset, out);
  if (!got) return std::unexpected(got.error());
  if (*got != out.size()) {
    return std::unexpected(fmt::format("archive is truncated at offset {}", offset + *got));
  }
  return {};
}

Archive::Archive(std::shared_ptr<File> file, std::vector<Entry> entries, std::uint64_t cd_start)
    : file_(std::move(file)), entries_(std::move(entries)), cd_start_(cd_start) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::uint64_t Archive::file_size() const { return file_->size; }

Result<Archive> Archive::open(const std::filesystem::path& path) {
  int fd = file_access::open_read(path);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot open '{}': {}", path.string(), std::strerror(errno)));
  }
  return from_fd(fd);
}

Result<Archive> Archive::from_fd(int fd) try {
  auto file = std::make_shared<File>();
  file->fd = fd;
  bool regular = false;
  if (file_access::describe(fd, file->size, regular) != 0) {
    return std::unexpected(fmt::format("cannot stat archive: {}", std::strerror(errno)));
  }
  if (!regular) return std::unexpected("not a regular file");
  file_access::advise_sequential(fd);

  auto dir = locate_directory(*file);
  if (!dir) return std::unexpected(dir.error());

  std::vector<Entry> entries;
  // Each record takes at least 46 bytes, so the present bytes bound the count, not the claim.
  entries.reserve(static_cast<std::size_t>(std::min(dir->count, dir->size / kCentralSize)));
  struct Span {
    std::uint64_t begin, end;
    std::size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(entries.capacity());

  const std::uint64_t cd_end = dir->start + dir->size;
  Cursor cursor(*file, dir->start, cd_end);
  std::uint64_t pos = dir->start;
  while (cd_end - pos >= kCentralSize) {
    auto rec = cursor.need(pos, kCentralSize);
    if (!rec) return std::unexpected(rec.error());
    const std::uint8_t* h = *rec;
    if (le32(h) != kCentralSig) break;  // e.g. a digital signature record follows
    std::size_t index = entries.size();
    std::uint16_t name_len = le16(h + 28);
    std::uint16_t extra_len = le16(h + 30);
    std::uint16_t comment_len = le16(h + 32);
    Entry e;
    e.version_made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    e.external_attributes = le32(h + 38);
    e.local_header_offset = le32(h + 42);
    std::size_t var_len = std::size_t{name_len} + extra_len + comment_len;
    auto var = cursor.need(pos + kCentralSize, var_len);
    if (!var) {
      return std::unexpected(fmt::format("central directory entry {} is truncated", index));
    }
    e.raw_name.assign(reinterpret_cast<const char*>(*var), name_len);
    if ((e.flags & 0x0800) != 0 && is_valid_utf8(e.raw_name)) {
      e.name = e.raw_name;
    } else {
      e.name = cp437_to_utf8(e.raw_name);
    }
    apply_extra_fields(e, *var + name_len, extra_len);
    unsigned host = e.version_made_by >> 8;
    // DOS and Windows writers may mark a directory only by the MS-DOS attribute bit, without
    // a trailing separator; the common extractors honour it, and so does this reader.
    bool dos_host = host == 0 || host == 11 || host == 14;
    bool dos_directory = dos_host && (e.external_attributes & 0x10) != 0 &&
                         e.uncompressed_size == 0;
    e.is_directory = dos_directory || (!e.raw_name.empty() && (e.raw_name.back() == '/' ||
                                                                e.raw_name.back() == '\\'));
    std::uint32_t mode = e.external_attributes >> 16;
    if ((host == 3 || host == 19) && mode != 0) e.unix_mode = mode;
    e.encrypted = (e.flags & 0x0001) != 0 || (e.flags & 0x0040) != 0 || e.method == 99;

    if (e.local_header_offset > file->size || file->size - e.local_header_offset < dir->shift) {
      return std::unexpected(fmt::format("entry {} has local header offset {} beyond the archive",
                                         index, e.local_header_offset));
    }
    e.local_header_offset += dir->shift;
    // The smallest stretch the entry's local record can occupy; used to reject archives whose
    // entries share bytes (overlapping entries multiply output without bound).
    std::uint64_t min_len = kLocalSize + std::uint64_t{name_len};
    if (e.compressed_size > file->size || e.local_header_offset + min_len > file->size ||
        file->size - e.local_header_offset - min_len < e.compressed_size) {
      return std::unexpected(fmt::format("entry {} ('{}') extends beyond the end of the archive",
                                         index, e.name));
    }
    spans.push_back({e.local_header_offset, e.local_header_offset + min_len + e.compressed_size,
                     index});
    entries.push_back(std::move(e));
    pos += kCentralSize + var_len;
  }

  // Classic archives with more than 65535 entries but no ZIP64 record store the count modulo
  // 65536; what the directory holds is the truth then.
  std::uint64_t found = entries.size();
  bool count_ok = found == dir->count || (!dir->zip64 && (found & 0xffff) == dir->count);
  if (!count_ok) {
    return std::unexpected(fmt::format(
        "central directory holds {} entries but the end record declares {}", found, dir->count));
  }

  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) {
              return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
            });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) {
      return std::unexpected(fmt::format("entries {} and {} overlap", spans[i - 1].index,
                                         spans[i].index));
    }
  }
  return Archive(std::move(file), std::move(entries), dir->start);
} catch (const std::bad_alloc&) {
  return std::unexpected("out of memory while reading the central directory");
} catch (const std::exception& ex) {
  return std::unexpected(fmt::format("cannot read the central directory: {}", ex.what()));
}

}  // namespace quarnel::zip
