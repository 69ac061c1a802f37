#pragma once
// A small streaming ZIP writer: fixed timestamps, Unix modes in the external
// attributes, UTF-8 names, ZIP64 where sizes or offsets need it. It writes
// Stored, Deflate and Zstandard entries with nothing in them that depends on
// the moment or the machine, so equal input gives equal bytes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <cstring>
#include <optional>
#include <unordered_map>

#include "sync/chunks.hpp"
#include "sys/result.hpp"

namespace quarnel::publish {

enum class Method : std::uint16_t { store = 0, deflate = 8, zstd = 93 };

struct ZipWriter {
  std::ofstream out;
  std::filesystem::path path;
  std::uint64_t offset = 0;   // where the next local header goes
  std::string central;        // the central directory, written by zip_finish
  std::uint64_t entries = 0;
};

// What was read from a file while it was archived.
struct FileDigest {
  std::uint64_t size = 0;
  std::string md5;
  // For an entry written in chunks: its part of the chunk index.
  std::optional<chunks::IndexEntry> chunks;
  // Of those chunks, how many were copied from a ChunkSource, and their
  // uncompressed bytes.
  std::size_t reused_chunks = 0;
  std::uint64_t reused_bytes = 0;
};

struct ChunkHashKey {
  std::size_t operator()(const chunks::ChunkHash& h) const {
    std::size_t v = 0;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// Compressed chunks of another archive (`fd`) that a changed file may
// still hold, by the hash of their bytes. Only chunks ended by a full
// flush belong here: an entry's last chunk ends its stream.
struct ChunkSource {
  struct Where {
    std::uint64_t offset = 0;  // in `fd`
    std::uint32_t size = 0;
    std::uint32_t compressed = 0;
  };
  int fd = -1;
  std::unordered_map<chunks::ChunkHash, Where, ChunkHashKey> chunks;
};

[[nodiscard]] Result<ZipWriter> zip_create(const std::filesystem::path& path);

// Streams `source` into the archive under `name`, hashing it on the way.
// `expected_size` decides whether the local header needs ZIP64 room and,
// for Deflate, whether the entry is cut into content-defined chunks (at
// `chunk_threshold` bytes or more; 0: never), each ended by a full flush so
// that it inflates on its own. A chunk `reuse` holds (by hash and size) is
// copied from there rather than compressed again when its bytes end on a
// full flush; the caller vouches for those bytes. The cuts are chunker
// `chunker_version`'s (one chunks::known_chunker accepts).
[[nodiscard]] Result<FileDigest> zip_add_file(ZipWriter& zip, std::string_view name, std::uint32_t mode,
                                const std::filesystem::path& source, std::uint64_t expected_size,
                                Method method, std::uint64_t chunk_threshold = 0,
                                const ChunkSource* reuse = nullptr,
                                std::uint8_t chunker_version = chunks::kChunkerVersion);
// An entry whose compressed bytes come as they are from another archive
// (`from`, at `data_offset`), with the CRC and sizes they were written
// with. The local header is the one zip_add_file writes for that size, so
// the result is byte for byte what compressing the file again would give.
// Returns where the copied data starts in this archive.
struct CopiedEntry {
  Method method = Method::store;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::uint64_t data_offset = 0;  // in `from`
};
[[nodiscard]] Result<std::uint64_t> zip_copy_file(ZipWriter& zip, std::string_view name, std::uint32_t mode,
                                                  int from, const CopiedEntry& entry);
// A link is an entry of type 0120000 whose content is the target text.
[[nodiscard]] Result<void> zip_add_symlink(ZipWriter& zip, std::string_view name, std::uint32_t mode,
                             std::string_view target);
// `name` ends with "/".
[[nodiscard]] Result<void> zip_add_directory(ZipWriter& zip, std::string_view name, std::uint32_t mode);
// Writes the central directory and closes the file.
[[nodiscard]] Result<void> zip_finish(ZipWriter& zip);

}  // namespace quarnel::publish
