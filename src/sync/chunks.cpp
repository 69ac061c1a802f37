#include "sync/chunks.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "sys/io.hpp"
#include "sys/sha256.hpp"

namespace quarnel::chunks {

namespace {

// splitmix64 from a fixed seed: the table is part of every chunker version
// so far and must never change.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x51A7C0DE5EEDULL;
  for (auto& v : table) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return table;
}
constexpr auto kGear = make_gear();

// `bits` ones at the top of the word: the gear hash mixes the latest bytes
// into its high bits last, so those carry the window.
std::uint64_t top_mask(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return ~0ULL;
  return ~0ULL << (64 - bits);
}

// What a chunker version is, besides the gear table: its sizes, and the
// bits of the mask a cut needs below the average length and from it on.
struct Rule {
  ChunkerParams sizes;
  int bits_below_avg = 0, bits_from_avg = 0;
};

// Index = version - 1. Never edited: a new rule is a new version.
constexpr Rule kRules[] = {
    // 1: normalised chunking, harder to cut before the average and easier
    // after, which narrows the spread of sizes around it.
    {{16 << 10, 64 << 10, 256 << 10}, 18, 14},
    // 2: normalised chunking of one level, larger chunks: a cut's test
    // depends less on its distance from the previous cut, so the cuts after
    // an insertion come back sooner, and the smaller index pays for the
    // larger chunk an edit costs (docs/chunks.md).
    {{32 << 10, 96 << 10, 384 << 10}, 17, 15},
};

// Callers check known_chunker() first; an unknown version never reads past
// the table.
const Rule& rule(std::uint8_t version) {
  return kRules[std::clamp<std::size_t>(version, 1, std::size(kRules)) - 1];
}

constexpr char kMagic[4] = {'Q', 'C', 'H', 'X'};

void put(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct Reader {
  std::string_view in;
  std::size_t at = 0;
  bool ok = true;
  std::uint64_t get(int bytes) {
    if (in.size() - at < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += bytes;
    return v;
  }
  std::string_view take(std::size_t n) {
    if (in.size() - at < n) {
      ok = false;
      return {};
    }
    auto s = in.substr(at, n);
    at += n;
    return s;
  }
};

bool is_md5_hex(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

ChunkHash chunk_hash(std::string_view bytes) {
  const sys::Sha256 full = sys::sha256(bytes);
  ChunkHash h{};
  std::memcpy(h.data(), full.data(), h.size());
  return h;
}

bool known_chunker(std::uint8_t version) { return version >= 1 && version <= std::size(kRules); }

ChunkerParams chunker_params(std::uint8_t version) { return rule(version).sizes; }

Chunker::Chunker(std::uint8_t version)
    : params_(rule(version).sizes),
      mask_small_(top_mask(rule(version).bits_below_avg)),
      mask_large_(top_mask(rule(version).bits_from_avg)) {}

std::size_t Chunker::scan(std::span<const unsigned char> data, bool& cut) {
  cut = false;
  const std::size_t n = data.size();
  std::size_t i = 0;
  std::uint64_t h = hash_;
  std::uint64_t length = length_;
  // Each byte's part of the hash is shifted out 64 bytes later, so a
  // chunk's bytes before min - 64 cannot touch a decision: they are skipped.
  if (params_.min > 64 && length + 64 < params_.min) {
    i = static_cast<std::size_t>(std::min<std::uint64_t>(n, params_.min - 64 - length));
    length += i;
  }
  // Then stretches with one rule each, by the length a byte brings the
  // chunk to: below min no cut, below avg the small mask, below max the
  // large one; at max a cut whatever the hash.
  auto stretch = [&](std::uint64_t until, std::uint64_t mask, bool test) {
    if (length >= until || i >= n) return false;
    const std::size_t start = i;
    const std::size_t end = i + static_cast<std::size_t>(std::min<std::uint64_t>(until - length, n - i));
    for (; i < end; ++i) {
      h = (h << 1) + kGear[data[i]];
      if (test && (h & mask) == 0) {
        ++i;
        length += i - start;
        return true;
      }
    }
    length += end - start;
    return false;
  };
  bool at_cut = stretch(params_.min - 1, 0, false) || stretch(params_.avg - 1, mask_small_, true) ||
                stretch(params_.max - 1, mask_large_, true);
  if (!at_cut && length == params_.max - 1 && i < n) {
    ++i;
    at_cut = true;
  }
  if (at_cut) {
    cut = true;
    hash_ = 0;
    length_ = 0;
    return i;
  }
  hash_ = h;
  length_ = length;
  return n;
}

std::string encode_index(const Index& index) {
  std::string s(kMagic, sizeof kMagic);
  put(s, kIndexFormat, 1);
  put(s, index.version, 1);
  put(s, 0, 2);
  const ChunkerParams params = chunker_params(index.version);
  put(s, params.min, 4);
  put(s, params.avg, 4);
  put(s, params.max, 4);
  put(s, index.entries.size(), 4);
  for (const auto& e : index.entries) {
    put(s, e.name.size(), 2);
    s += e.name;
    s += e.md5;
    put(s, e.data_offset, 8);
    put(s, e.size, 8);
    put(s, e.compressed, 8);
    put(s, e.chunks.size(), 4);
    for (const auto& c : e.chunks) {
      put(s, c.size, 4);
      put(s, c.compressed, 4);
      s.append(reinterpret_cast<const char*>(c.hash.data()), c.hash.size());
    }
  }
  return s;
}

Result<Index> decode_index(std::string_view bytes) {
  Reader r{bytes};
  auto bad = [](std::string_view why) { return fail(fmt::format("chunk index refused: {}", why), ErrorKind::InvalidInput); };
  if (r.take(4) != std::string_view(kMagic, 4)) return bad("not a chunk index");
  Index index;
  const bool format = r.get(1) == kIndexFormat;
  const std::uint64_t version = r.get(1);
  if (!format || version > 0xFF || !known_chunker(static_cast<std::uint8_t>(version)) || r.get(2) != 0) {
    return bad("unknown version");
  }
  index.version = static_cast<std::uint8_t>(version);
  const ChunkerParams params = chunker_params(index.version);
  ChunkerParams said;
  said.min = static_cast<std::uint32_t>(r.get(4));
  said.avg = static_cast<std::uint32_t>(r.get(4));
  said.max = static_cast<std::uint32_t>(r.get(4));
  if (!r.ok || said != params) return bad("other chunker parameters");
  const std::uint64_t count = r.get(4);
  for (std::uint64_t i = 0; r.ok && i < count; ++i) {
    IndexEntry e;
    e.name = std::string(r.take(r.get(2)));
    e.md5 = std::string(r.take(32));
    e.data_offset = r.get(8);
    e.size = r.get(8);
    e.compressed = r.get(8);
    const std::uint64_t chunks = r.get(4);
    if (!r.ok) break;
    // Each chunk takes 24 bytes: a count beyond what is left is a lie.
    if (chunks > (bytes.size() - r.at) / 24) return bad("truncated");
    if (!is_md5_hex(e.md5)) return bad("bad digest");
    e.chunks.reserve(chunks);
    std::uint64_t size = 0, compressed = 0;
    for (std::uint64_t c = 0; c < chunks; ++c) {
      Chunk chunk;
      chunk.size = static_cast<std::uint32_t>(r.get(4));
      chunk.compressed = static_cast<std::uint32_t>(r.get(4));
      auto h = r.take(16);
      if (!r.ok) break;
      std::memcpy(chunk.hash.data(), h.data(), 16);
      // Deflate grows incompressible bytes by a few bytes per 16 KiB block
      // at most; anything beyond that margin is not a chunk of this format.
      if (chunk.size == 0 || chunk.size > params.max || chunk.compressed == 0 ||
          chunk.compressed > chunk.size + chunk.size / 8 + 64) {
        return bad("bad chunk");
      }
      size += chunk.size;
      compressed += chunk.compressed;
      e.chunks.push_back(chunk);
    }
    if (r.ok && (size != e.size || compressed != e.compressed)) return bad("sizes disagree");
    index.entries.push_back(std::move(e));
  }
  if (!r.ok) return bad("truncated");
  if (r.at != bytes.size()) return bad("trailing bytes");
  return index;
}

Result<std::vector<std::pair<ChunkHash, LocalChunk>>> chunk_file(const std::filesystem::path& path,
                                                                 std::uint8_t version) {
  auto fd = QUARNEL_TRY(sys::open_fd(path, O_RDONLY | O_CLOEXEC));
  std::vector<std::pair<ChunkHash, LocalChunk>> out;
  Chunker chunker(version);
  // The current chunk's bytes: never more than the largest chunk.
  std::string current;
  current.reserve(chunker_params(version).max);
  std::vector<char> buffer(1u << 20);
  std::uint64_t offset = 0;  // of the file, where `buffer` was read
  std::uint64_t start = 0;   // of the current chunk
  for (;;) {
    auto got = QUARNEL_TRY(sys::pread_all(fd.get(), buffer, offset));
    auto data = std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(buffer.data()), got);
    while (!data.empty()) {
      bool cut = false;
      std::size_t n = chunker.scan(data, cut);
      current.append(reinterpret_cast<const char*>(data.data()), n);
      data = data.subspan(n);
      if (cut) {
        out.emplace_back(chunk_hash(current), LocalChunk{start, static_cast<std::uint32_t>(current.size())});
        start += current.size();
        current.clear();
      }
    }
    offset += got;
    if (got < buffer.size()) break;
  }
  if (!current.empty()) {
    out.emplace_back(chunk_hash(current), LocalChunk{start, static_cast<std::uint32_t>(current.size())});
  }
  return out;
}

Result<std::string> inflate_chunk(std::string_view compressed, std::uint32_t size) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("cannot start inflate");
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = size;
  int rc = inflate(&z, Z_SYNC_FLUSH);
  // A chunk ends at a full flush (more input would be the next chunk) or
  // at the stream's end; either way every output byte is there.
  const bool whole = (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) && z.avail_out == 0 && z.avail_in == 0;
  // One byte more must not come out.
  bool spilled = false;
  if (whole && rc != Z_STREAM_END) {
    unsigned char extra = 0;
    z.next_out = &extra;
    z.avail_out = 1;
    (void)inflate(&z, Z_SYNC_FLUSH);
    spilled = z.avail_out == 0;
  }
  inflateEnd(&z);
  if (!whole || spilled) return fail("chunk does not inflate to its size", ErrorKind::InvalidInput);
  return out;
}

const std::array<std::uint64_t, 256>& gear_table() { return kGear; }

}  // namespace quarnel::chunks
