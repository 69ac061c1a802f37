#pragma once
// Content-defined chunks of large archive entries. The publisher cuts a big
// entry's deflate stream with a full flush at each chunk boundary, so every
// chunk raw-inflates on its own while the entry stays one ordinary deflate
// stream; a chunk index, served beside the archive, lists per chunk its
// sizes and a hash of its bytes. A launcher chunks its local copy the same
// way and fetches only chunks it does not already hold.
//
// The chunker (gear hash, cut masks, min/avg/max sizes, gear table from a
// fixed seed) and the index layout are frozen under version numbers: the
// publisher writes the newest chunker version, a launcher chunks its local
// copy with the version the index names, and an index of a version this
// build does not know is refused, never guessed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace quarnel::chunks {

// The version the publisher writes; every version from 1 up to it is read.
inline constexpr std::uint8_t kChunkerVersion = 2;
inline constexpr std::uint8_t kIndexFormat = 1;

// Chunk sizes of a chunker version, as the index header repeats them.
// The gear hash's table, the same for every chunker version (for tools that
// weigh other cut rules on it).
const std::array<std::uint64_t, 256>& gear_table();

struct ChunkerParams {
  std::uint32_t min = 0;
  std::uint32_t avg = 0;
  std::uint32_t max = 0;
  bool operator==(const ChunkerParams&) const = default;
};

// Whether this build knows chunker `version`.
bool known_chunker(std::uint8_t version);
// The sizes of a known version.
ChunkerParams chunker_params(std::uint8_t version);

// Entries smaller than this travel whole: below it a changed entry costs
// little more than the extra request for the index.
inline constexpr std::uint64_t kDefaultThreshold = 4u << 20;

// A changed file is rebuilt from chunks only above this size: below it one
// chunk could be all of it (version 1's largest chunk).
inline constexpr std::uint64_t kWorthChunking = 256 * 1024;

// 16 bytes: SHA-256 of the chunk's bytes, truncated.
using ChunkHash = std::array<unsigned char, 16>;
ChunkHash chunk_hash(std::string_view bytes);

// Finds cut points in a stream fed in pieces of any size; the cuts depend
// only on the bytes since the previous cut.
class Chunker {
 public:
  // `version` is one known_chunker() accepts.
  explicit Chunker(std::uint8_t version = kChunkerVersion);
  // How many bytes of `data` belong to the current chunk; when that is
  // less than data.size(), or `cut` is set, the chunk ends after them.
  std::size_t scan(std::span<const unsigned char> data, bool& cut);
  std::uint64_t pending() const { return length_; }

 private:
  ChunkerParams params_;
  std::uint64_t mask_small_, mask_large_;
  std::uint64_t hash_ = 0;
  std::uint64_t length_ = 0;
};

struct Chunk {
  std::uint32_t size = 0;        // uncompressed
  std::uint32_t compressed = 0;  // bytes of the deflate stream, full flush included
  ChunkHash hash{};
};

struct IndexEntry {
  std::string name;           // the entry's name in the archive
  std::string md5;            // the whole file's MD5, as the manifest lists it
  std::uint64_t data_offset = 0;  // archive offset of the entry's compressed data
  std::uint64_t size = 0;         // uncompressed, the sum of the chunks'
  std::uint64_t compressed = 0;   // the sum of the chunks'
  std::vector<Chunk> chunks;
};

struct Index {
  std::uint8_t version = kChunkerVersion;  // of the chunker that cut the entries
  std::vector<IndexEntry> entries;
};

std::string encode_index(const Index& index);
// Refuses anything not exactly of this format and of a known chunker: wrong
// magic, an unknown version, sizes other than that version's, sums that
// disagree, bytes left over.
[[nodiscard]] Result<Index> decode_index(std::string_view bytes);

// Where each chunk of a local file lies, by hash.
struct LocalChunk {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};
// Chunks the file at `path` as the publisher would with chunker `version`,
// reading it in pieces.
[[nodiscard]] Result<std::vector<std::pair<ChunkHash, LocalChunk>>> chunk_file(const std::filesystem::path& path,
                                                                              std::uint8_t version);

// Raw-inflates one chunk's compressed bytes; refuses output of any other
// size than `size`.
[[nodiscard]] Result<std::string> inflate_chunk(std::string_view compressed, std::uint32_t size);

}  // namespace quarnel::chunks
