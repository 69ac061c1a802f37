// A self-contained ZIP archive reader.
//
//   auto archive = quarnel::zip::Archive::open("client.zip");   // or Archive::from_fd(fd)
//   for (std::size_t i = 0; i < archive->entries().size(); ++i) {
//     auto reader = archive->open_entry(i);   // fails for encrypted / unsupported entries
//     while (true) {
//       auto n = reader->read(buffer);         // 0 at the end, after size and CRC-32 checks
//       ...
//     }
//   }
//
// Entries come in central-directory order. Supported methods: Stored (0), Deflate (8),
// Deflate64 (9), BZIP2 (12), LZMA (14), XZ (95) and Zstandard (93, also the older 20).
// ZIP64 records, data descriptors, archive comments and data prepended to the archive
// (self-extractors) are handled.
//
// Every fallible call returns std::expected<T, std::string>; no exception leaves the library.
// Hostile input never makes a reader yield more bytes than the entry declares, never makes the
// library allocate memory in proportion to a declared (rather than present) size, and never
// loops without consuming input or producing output.
//
// Error texts are single lines meant to be shown to a person. Entry errors start with the entry's
// UTF-8 name followed by ": ", e.g. "a/b.txt: entry is encrypted",
// "a/b.txt: unsupported compression method 98 (PPMd)", "a/b.txt: CRC mismatch (expected
// 0x1234abcd, got 0x0badf00d)", "a/b.txt: data is longer than its declared size".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::zip {

template <class T>
using Result = std::expected<T, std::string>;

// ZIP compression method numbers this reader decodes.
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kDeflate64 = 9;
inline constexpr std::uint16_t kBzip2 = 12;
inline constexpr std::uint16_t kLzma = 14;
inline constexpr std::uint16_t kZstdOld = 20;
inline constexpr std::uint16_t kZstd = 93;
inline constexpr std::uint16_t kXz = 95;

struct Entry {
  std::string raw_name;  // name bytes exactly as stored in the central directory
  std::string name;      // UTF-8: as stored when flagged UTF-8 and valid, else decoded from
                         // CP437; an Info-ZIP Unicode Path extra field whose CRC matches the
                         // stored name takes precedence
  bool is_directory = false;  // name ends with '/' or '\', or, from DOS/Windows hosts, an
                              // empty entry with the MS-DOS directory attribute
  std::optional<std::uint32_t> unix_mode;  // st_mode, only from Unix-like hosts (3, 19)
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;  // absolute file offset (prepended data accounted for)
  bool encrypted = false;  // traditional, strong or WinZip AES encryption
};

// Human-readable name of a method number ("Deflate", "PPMd", ...), or "unknown".
std::string_view method_name(std::uint16_t method);

// True when the method is one this reader can decode.
bool method_supported(std::uint16_t method);

struct File;  // the open archive file, shared between an Archive and its entry readers

// Streams one entry's uncompressed content. Keeps the archive file open on its own, so it may
// outlive the Archive it came from. Not thread-safe; separate readers are independent.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Fills up to out.size() bytes; returns how many. Returns 0 once the whole entry has been
  // delivered and its size and CRC-32 matched the central directory (and, without checking
  // anything, for an empty `out`). After an error every further call returns the same error.
  Result<std::size_t> read(std::span<std::byte> out);
  Result<std::size_t> read(char* out, std::size_t size) {
    return read(std::span<std::byte>(reinterpret_cast<std::byte*>(out), size));
  }

  const Entry& entry() const { return entry_; }

 private:
  friend class Archive;
  struct State;
  EntryReader(Entry entry, std::unique_ptr<State> state);
  Entry entry_;
  std::unique_ptr<State> state_;
};

class Archive {
 public:
  // Opens the file read-only and reads its central directory. An operating-system failure to
  // open gives "cannot open '<path>': <strerror>"; every other error describes the archive.
  static Result<Archive> open(const std::filesystem::path& path);

  // Same, for a file descriptor opened by the caller; the Archive takes ownership of fd (it is
  // closed on failure too). Errors only ever describe the archive's content or a read failure.
  static Result<Archive> from_fd(int fd);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  const std::vector<Entry>& entries() const { return entries_; }
  std::uint64_t file_size() const;

  // Checks the entry's local header and returns a reader for its content. Fails for an index
  // out of range, an encrypted entry, an unsupported method, a damaged local header or data
  // that would lie outside the archive.
  Result<EntryReader> open_entry(std::size_t index) const;

  // Reads a whole entry into memory; fails without allocating when the declared size exceeds
  // max_size. Meant for small entries such as symbolic-link targets.
  Result<std::string> read_all(std::size_t index, std::size_t max_size) const;

 private:
  Archive(std::shared_ptr<File> file, std::vector<Entry> entries, std::uint64_t cd_start);
  std::shared_ptr<File> file_;
  std::vector<Entry> entries_;
  std::uint64_t cd_start_ = 0;  // entries' data must end before the central directory
};

// The most bytes an archive's end records can take: the fixed end record, the longest comment,
// and ZIP64's locator and end record (without an extensible data sector). An archive's last
// kEndRecordsMaxSize bytes (or all of a smaller one) are what find_directory needs.
inline constexpr std::uint64_t kEndRecordsMaxSize = 22 + 65535 + 20 + 56;

// Where the central directory lies, as the end records say.
struct DirectoryPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const DirectoryPlace&) const = default;
};

// Finds the central directory from the archive's last bytes, `tail` = [tail_start, archive's
// size), without the rest of the archive: the end record must end the archive (its comment
// running exactly to the end), a ZIP64 end record must lie within the tail, and the directory
// must lie wholly before the end records. Fails when no end record fits or what it says does
// not fit the archive; data prepended to the archive is not accounted for here.
Result<DirectoryPlace> find_directory(std::span<const std::byte> tail, std::uint64_t tail_start);
inline Result<DirectoryPlace> find_directory(std::string_view tail, std::uint64_t tail_start) {
  return find_directory(std::as_bytes(std::span(tail.data(), tail.size())), tail_start);
}

// Bytes [start, end) of the archive.
struct Extent {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const Extent&) const = default;
};

// The bytes each entry of `archive` occupies, in entries() order: from its local header to the
// next entry's local header, or to the central directory at `directory_offset` for the last,
// so extra fields and data descriptors are covered. Fails when an entry's local header lies at
// or beyond the directory.
Result<std::vector<Extent>> entry_extents(const Archive& archive, std::uint64_t directory_offset);

}  // namespace quarnel::zip
