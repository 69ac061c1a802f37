#include "publish/zip_writer.hpp"

#include "sys/io.hpp"
#include "sys/md5.hpp"
#include "sys/os_error.hpp"
#include "zstd_stream.hpp"

#include <fmt/core.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace quarnel::publish {

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
// Files this large get ZIP64 room in their local header before compression
// starts; the margin covers the few bytes compression can add.
constexpr std::uint64_t kZip64Threshold = 0xF0000000u;
// 1980-01-01 00:00:00 in MS-DOS form: the earliest time ZIP can hold.
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 63;
constexpr std::size_t kChunk = 1 << 20;
constexpr std::uint64_t kMd5BesideFrom = 8u << 20;

void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint16_t version_needed(Method method, bool zip64) {
  if (method == Method::zstd) return 63;
  return zip64 ? 45 : 20;
}

struct Entry {
  std::string_view name;
  std::uint32_t mode = 0;
  bool directory = false;
  Method method = Method::store;
  bool zip64_local = false;
  std::uint64_t local_offset = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
};

Result<void> write_bytes(ZipWriter& zip, const char* data, std::size_t size) {
  zip.out.write(data, static_cast<std::streamsize>(size));
  if (!zip.out) return fail(fmt::format("cannot write {}", zip.path.string()));
  zip.offset += size;
  return {};
}

Result<void> write_local_header(ZipWriter& zip, const Entry& e) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, version_needed(e.method, e.zip64_local));
  put16(h, kFlagUtf8);
  put16(h, static_cast<std::uint16_t>(e.method));
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, e.crc);
  put32(h, e.zip64_local ? kMax32 : static_cast<std::uint32_t>(e.compressed));
  put32(h, e.zip64_local ? kMax32 : static_cast<std::uint32_t>(e.uncompressed));
  put16(h, static_cast<std::uint16_t>(e.name.size()));
  put16(h, e.zip64_local ? 20 : 0);
  h += e.name;
  if (e.zip64_local) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, e.uncompressed);
    put64(h, e.compressed);
  }
  return write_bytes(zip, h.data(), h.size());
}

// Sizes and CRC are known only after the data, so the local header written
// before it gets them afterwards; this keeps data descriptors out, which
// some readers handle poorly.
Result<void> patch_local_header(ZipWriter& zip, const Entry& e) {
  std::string sizes;
  put32(sizes, e.crc);
  put32(sizes, e.zip64_local ? kMax32 : static_cast<std::uint32_t>(e.compressed));
  put32(sizes, e.zip64_local ? kMax32 : static_cast<std::uint32_t>(e.uncompressed));
  zip.out.seekp(static_cast<std::streamoff>(e.local_offset + 14));
  zip.out.write(sizes.data(), static_cast<std::streamsize>(sizes.size()));
  if (e.zip64_local) {
    std::string extra;
    put64(extra, e.uncompressed);
    put64(extra, e.compressed);
    zip.out.seekp(static_cast<std::streamoff>(e.local_offset + 30 + e.name.size() + 4));
    zip.out.write(extra.data(), static_cast<std::streamsize>(extra.size()));
  }
  zip.out.seekp(static_cast<std::streamoff>(zip.offset));
  if (!zip.out) return fail(fmt::format("cannot write {}", zip.path.string()));
  return {};
}

void add_central_record(ZipWriter& zip, const Entry& e) {
  bool big_sizes = e.zip64_local || e.compressed >= kMax32 || e.uncompressed >= kMax32;
  bool big_offset = e.local_offset >= kMax32;
  std::string extra;
  if (big_sizes || big_offset) {
    std::string fields;
    if (big_sizes) {
      put64(fields, e.uncompressed);
      put64(fields, e.compressed);
    }
    if (big_offset) put64(fields, e.local_offset);
    put16(extra, 0x0001);
    put16(extra, static_cast<std::uint16_t>(fields.size()));
    extra += fields;
  }
  std::uint32_t dos_attributes = e.directory ? 0x10 : 0;
  std::string& c = zip.central;
  put32(c, 0x02014b50);
  put16(c, kMadeByUnix);
  put16(c, version_needed(e.method, big_sizes || big_offset));
  put16(c, kFlagUtf8);
  put16(c, static_cast<std::uint16_t>(e.method));
  put16(c, kDosTime);
  put16(c, kDosDate);
  put32(c, e.crc);
  put32(c, big_sizes ? kMax32 : static_cast<std::uint32_t>(e.compressed));
  put32(c, big_sizes ? kMax32 : static_cast<std::uint32_t>(e.uncompressed));
  put16(c, static_cast<std::uint16_t>(e.name.size()));
  put16(c, static_cast<std::uint16_t>(extra.size()));
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, (e.mode << 16) | dos_attributes);
  put32(c, big_offset ? kMax32 : static_cast<std::uint32_t>(e.local_offset));
  c += e.name;
  c += extra;
  ++zip.entries;
}

Result<void> check_name(std::string_view name) {
  if (name.empty() || name.size() > 0xFFFF) return fail(fmt::format("unusable entry name `{}`", name));
  return {};
}

// An entry whose whole content is in memory (links, directories).
Result<void> add_small(ZipWriter& zip, std::string_view name, std::uint32_t mode, bool directory,
                       std::string_view content) {
  if (auto ok = check_name(name); !ok) return ok;
  Entry e{name, mode, directory, Method::store};
  e.local_offset = zip.offset;
  e.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  e.compressed = e.uncompressed = content.size();
  if (auto ok = write_local_header(zip, e); !ok) return ok;
  if (auto ok = write_bytes(zip, content.data(), content.size()); !ok) return ok;
  add_central_record(zip, e);
  return {};
}

// Feeds one chunk to the compressor and writes what comes out; `last` ends
// the stream.
struct Compressor {
  Method method = Method::store;
  z_stream z{};
  std::unique_ptr<zstd::Stream> zstd;
  std::vector<char> out = std::vector<char>(kChunk);

  ~Compressor() {
    if (method == Method::deflate) deflateEnd(&z);
  }
};

Result<void> compressor_init(Compressor& c, Method method, std::uint64_t size) {
  c.method = method;
  if (method == Method::deflate) {
    // Raw deflate (no zlib header), as ZIP stores it.
    if (deflateInit2(&c.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      c.method = Method::store;
      return fail("cannot start deflate");
    }
  } else if (method == Method::zstd) {
    c.zstd = QUARNEL_TRY(zstd::Stream::start(size));
  }
  return {};
}

Result<void> compress_chunk(ZipWriter& zip, Compressor& c, const char* data, std::size_t size,
                            bool last, std::uint64_t& written) {
  if (c.method == Method::store) {
    written += size;
    return write_bytes(zip, data, size);
  }
  if (c.method == Method::deflate) {
    c.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    c.z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    do {
      c.z.next_out = reinterpret_cast<Bytef*>(c.out.data());
      c.z.avail_out = static_cast<uInt>(c.out.size());
      rc = deflate(&c.z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail("deflate failed");
      std::size_t have = c.out.size() - c.z.avail_out;
      written += have;
      if (auto ok = write_bytes(zip, c.out.data(), have); !ok) return ok;
    } while (c.z.avail_out == 0 || (last && rc != Z_STREAM_END));
    return {};
  }
  std::size_t in_pos = 0;
  for (;;) {
    std::size_t out_pos = 0;
    auto remaining = QUARNEL_TRY(c.zstd->step(data, size, in_pos, c.out.data(), c.out.size(), out_pos, last));
    written += out_pos;
    if (auto ok = write_bytes(zip, c.out.data(), out_pos); !ok) return ok;
    bool done = last ? remaining == 0 : in_pos == size;
    if (done) return {};
  }
}

// Deflate with an explicit flush mode, everything it produces written out.
Result<void> deflate_piece(ZipWriter& zip, Compressor& c, const unsigned char* data, std::size_t size, int flush,
                           std::uint64_t& written) {
  c.z.next_in = const_cast<Bytef*>(data);
  c.z.avail_in = static_cast<uInt>(size);
  int rc = Z_OK;
  do {
    c.z.next_out = reinterpret_cast<Bytef*>(c.out.data());
    c.z.avail_out = static_cast<uInt>(c.out.size());
    rc = deflate(&c.z, flush);
    if (rc == Z_STREAM_ERROR) return fail("deflate failed");
    std::size_t have = c.out.size() - c.z.avail_out;
    written += have;
    QUARNEL_TRY(write_bytes(zip, c.out.data(), have));
  } while (c.z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  return {};
}

// Cuts the stream where the chunker says; a chunk's bytes are held until
// its end, when its hash decides whether it is compressed or copied.
struct ChunkedStream {
  explicit ChunkedStream(std::uint8_t version) : chunker(version) {}
  chunks::Chunker chunker;
  std::string current;
  std::uint64_t chunk_start = 0;  // compressed bytes written before the current chunk
  chunks::IndexEntry entry;
  const ChunkSource* reuse = nullptr;
  std::string copied;  // a reused chunk's compressed bytes
  std::size_t reused_chunks = 0;
  std::uint64_t reused_bytes = 0;
};

// Whether `compressed` ends as a full flush leaves a deflate stream: an
// empty stored block, byte-aligned, so that the next chunk's bytes can
// follow. (A stream's last chunk ends otherwise.)
bool ends_on_full_flush(std::string_view compressed) {
  return compressed.size() >= 5 && compressed.ends_with(std::string_view("\x00\x00\xff\xff", 4));
}

// The held chunk, copied when the source has it, else compressed and
// flushed; then entered in the index.
Result<void> end_chunk(ZipWriter& zip, Compressor& c, ChunkedStream& s, std::uint64_t& written) {
  const chunks::ChunkHash hash = chunks::chunk_hash(s.current);
  bool copied = false;
  if (s.reuse) {
    auto it = s.reuse->chunks.find(hash);
    if (it != s.reuse->chunks.end() && it->second.size == s.current.size()) {
      s.copied.resize(it->second.compressed);
      auto got = sys::pread_all(s.reuse->fd, s.copied, it->second.offset);
      if (got && *got == s.copied.size() && ends_on_full_flush(s.copied)) {
        QUARNEL_TRY(write_bytes(zip, s.copied.data(), s.copied.size()));
        written += s.copied.size();
        ++s.reused_chunks;
        s.reused_bytes += s.current.size();
        copied = true;
      }
    }
  }
  if (!copied) {
    QUARNEL_TRY(deflate_piece(zip, c, reinterpret_cast<const unsigned char*>(s.current.data()), s.current.size(),
                              Z_FULL_FLUSH, written));
  }
  s.entry.chunks.push_back(
      {static_cast<std::uint32_t>(s.current.size()), static_cast<std::uint32_t>(written - s.chunk_start), hash});
  s.chunk_start = written;
  s.current.clear();
  return {};
}

Result<void> deflate_chunked(ZipWriter& zip, Compressor& c, ChunkedStream& s, const char* bytes, std::size_t size,
                             bool last, std::uint64_t& written) {
  auto data = std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes), size);
  while (!data.empty()) {
    bool cut = false;
    std::size_t n = s.chunker.scan(data, cut);
    s.current.append(reinterpret_cast<const char*>(data.data()), n);
    data = data.subspan(n);
    if (cut) QUARNEL_TRY(end_chunk(zip, c, s, written));
  }
  if (!last) return {};
  // The last chunk ends the stream: it is always compressed here.
  QUARNEL_TRY(deflate_piece(zip, c, reinterpret_cast<const unsigned char*>(s.current.data()), s.current.size(),
                            Z_FINISH, written));
  if (!s.current.empty()) {
    s.entry.chunks.push_back({static_cast<std::uint32_t>(s.current.size()),
                              static_cast<std::uint32_t>(written - s.chunk_start), chunks::chunk_hash(s.current)});
    s.current.clear();
  } else if (!s.entry.chunks.empty()) {
    // The stream's last block, empty, ends the last chunk.
    s.entry.chunks.back().compressed += static_cast<std::uint32_t>(written - s.chunk_start);
  }
  return {};
}

}  // namespace

Result<ZipWriter> zip_create(const std::filesystem::path& path) {
  ZipWriter zip;
  zip.path = path;
  zip.out.open(path, std::ios::binary | std::ios::trunc);
  if (!zip.out) {
    return fail(os_error(errno, OsText::Bare).wrapped(fmt::format("cannot create {}: ", path.string())));
  }
  return zip;
}

Result<FileDigest> zip_add_file(ZipWriter& zip, std::string_view name, std::uint32_t mode,
                                const std::filesystem::path& source, std::uint64_t expected_size,
                                Method method, std::uint64_t chunk_threshold, const ChunkSource* reuse,
                                std::uint8_t chunker_version) {
  QUARNEL_TRY(check_name(name));
  std::ifstream in(source, std::ios::binary);
  if (!in) return fail(os_error(errno, OsText::Bare).wrapped("cannot be read: "));
  // An empty file has nothing to compress; Stored keeps it at zero bytes.
  if (expected_size == 0) method = Method::store;

  Entry e{name, mode, false, method};
  e.zip64_local = expected_size >= kZip64Threshold;
  e.local_offset = zip.offset;
  QUARNEL_TRY(write_local_header(zip, e));

  Compressor compressor;
  QUARNEL_TRY(compressor_init(compressor, method, expected_size));
  std::optional<ChunkedStream> chunked;
  if (method == Method::deflate && chunk_threshold > 0 && expected_size >= chunk_threshold) {
    chunked.emplace(chunker_version);
    chunked->current.reserve(chunks::chunker_params(chunker_version).max);
    chunked->reuse = reuse;
  }
  std::vector<char> buffer(kChunk);
  uLong crc = crc32(0, nullptr, 0);
  // A large file's MD5 runs beside its compression or chunking; a thread
  // per small file would cost more than it saves.
  Md5 md5;
  std::optional<BackgroundMd5> md5_beside;
  if (expected_size >= kMd5BesideFrom) md5_beside.emplace();
  std::uint64_t size = 0;
  for (;;) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return fail("read error");
    bool last = !in;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
    if (md5_beside) {
      md5_beside->update({buffer.data(), got});
    } else {
      md5.update(buffer.data(), got);
    }
    size += got;
    if (chunked) {
      QUARNEL_TRY(deflate_chunked(zip, compressor, *chunked, buffer.data(), got, last, e.compressed));
    } else {
      QUARNEL_TRY(compress_chunk(zip, compressor, buffer.data(), got, last, e.compressed));
    }
    if (last) break;
  }
  if (method == Method::zstd && size != expected_size) return fail("changed while being read");
  e.crc = static_cast<std::uint32_t>(crc);
  e.uncompressed = size;
  if (!e.zip64_local && (e.compressed >= kMax32 || e.uncompressed >= kMax32)) {
    return fail("grew while being read");
  }
  QUARNEL_TRY(patch_local_header(zip, e));
  add_central_record(zip, e);
  auto digest = QUARNEL_TRY(md5_beside ? md5_beside->finish() : md5.finish());
  FileDigest result{size, std::move(digest), std::nullopt};
  if (chunked && !chunked->entry.chunks.empty()) {
    auto& index = chunked->entry;
    index.name = std::string(name);
    index.md5 = result.md5;
    index.data_offset = e.local_offset + 30 + e.name.size() + (e.zip64_local ? 20 : 0);
    index.size = size;
    index.compressed = e.compressed;
    result.chunks = std::move(index);
    result.reused_chunks = chunked->reused_chunks;
    result.reused_bytes = chunked->reused_bytes;
  }
  return result;
}

Result<std::uint64_t> zip_copy_file(ZipWriter& zip, std::string_view name, std::uint32_t mode, int from,
                                    const CopiedEntry& copied) {
  QUARNEL_TRY(check_name(name));
  Method method = copied.size == 0 ? Method::store : copied.method;
  Entry e{name, mode, false, method};
  e.zip64_local = copied.size >= kZip64Threshold;
  e.local_offset = zip.offset;
  e.crc = copied.crc;
  e.compressed = copied.compressed;
  e.uncompressed = copied.size;
  QUARNEL_TRY(write_local_header(zip, e));
  const std::uint64_t data_start = zip.offset;
  std::vector<char> buffer(kChunk);
  for (std::uint64_t done = 0; done < copied.compressed;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), copied.compressed - done));
    auto got = QUARNEL_TRY(sys::pread_all(from, std::span<char>(buffer.data(), want), copied.data_offset + done));
    if (got != want) return fail("the previous archive is shorter than its directory says");
    QUARNEL_TRY(write_bytes(zip, buffer.data(), got));
    done += got;
  }
  add_central_record(zip, e);
  return data_start;
}

Result<void> zip_add_symlink(ZipWriter& zip, std::string_view name, std::uint32_t mode,
                             std::string_view target) {
  return add_small(zip, name, 0120000 | (mode & 0777), false, target);
}

Result<void> zip_add_directory(ZipWriter& zip, std::string_view name, std::uint32_t mode) {
  return add_small(zip, name, 0040000 | (mode & 0777), true, {});
}

Result<void> zip_finish(ZipWriter& zip) {
  std::uint64_t cd_offset = zip.offset;
  std::uint64_t cd_size = zip.central.size();
  if (auto ok = write_bytes(zip, zip.central.data(), zip.central.size()); !ok) return ok;
  bool zip64 = zip.entries >= 0xFFFF || cd_offset >= kMax32 || cd_size >= kMax32;
  std::string end;
  if (zip64) {
    std::uint64_t record_offset = zip.offset;
    put32(end, 0x06064b50);
    put64(end, 44);
    put16(end, kMadeByUnix);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, zip.entries);
    put64(end, zip.entries);
    put64(end, cd_size);
    put64(end, cd_offset);
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, record_offset);
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, zip64 ? 0xFFFF : static_cast<std::uint16_t>(zip.entries));
  put16(end, zip64 ? 0xFFFF : static_cast<std::uint16_t>(zip.entries));
  put32(end, zip64 ? kMax32 : static_cast<std::uint32_t>(cd_size));
  put32(end, zip64 ? kMax32 : static_cast<std::uint32_t>(cd_offset));
  put16(end, 0);
  if (auto ok = write_bytes(zip, end.data(), end.size()); !ok) return ok;
  zip.out.close();
  if (!zip.out) return fail(fmt::format("cannot write {}", zip.path.string()));
  return {};
}

}  // namespace quarnel::publish
