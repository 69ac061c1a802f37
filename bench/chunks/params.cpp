// Chunk sizes weighed on one pack: for several min/avg/max settings of the
// chunker, the archive's growth from the flushes, the index's size, and the
// compressed bytes of the chunks a 4 KiB overwrite and a 4 KiB insertion in
// the middle leave unmatched. Bytes only. Built and run by
// `bench/chunks/run params [SIZE_MIB]`.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/chunks.hpp"

using namespace quarnel;

namespace {

struct Cut {
  std::uint64_t compressed = 0;
  chunks::ChunkHash hash{};
};

// Deflates `data` with a full flush at every cut, as the publisher does.
std::vector<Cut> chunked(const std::string& data, chunks::ChunkerParams p, std::uint64_t& total) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(1 << 20);
  std::vector<Cut> cuts;
  chunks::Chunker chunker(p);
  std::size_t at = 0;
  total = 0;
  auto pump = [&](const unsigned char* in, std::size_t n, int flush) {
    std::uint64_t made = 0;
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      made += out.size() - z.avail_out;
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return made;
  };
  while (at < data.size()) {
    auto rest = std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()) + at,
                                               data.size() - at);
    bool cut = false;
    std::size_t n = chunker.scan(rest, cut);
    const bool last = at + n == data.size();
    std::uint64_t made = pump(rest.data(), n, last ? Z_FINISH : Z_FULL_FLUSH);
    cuts.push_back({made, chunks::chunk_hash(std::string_view(data).substr(at, n))});
    total += made;
    at += n;
  }
  deflateEnd(&z);
  return cuts;
}

std::uint64_t plain_deflate(const std::string& data) {
  uLongf bound = compressBound(data.size());
  std::vector<unsigned char> out(bound);
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  std::uint64_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

std::uint64_t unmatched(const std::vector<Cut>& before, const std::vector<Cut>& after) {
  std::set<chunks::ChunkHash> held;
  for (const auto& c : before) held.insert(c.hash);
  std::uint64_t bytes = 0;
  for (const auto& c : after) {
    if (!held.contains(c.hash)) bytes += c.compressed;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string pack((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t middle = pack.size() / 2 + 12'345;
  std::mt19937 gen(5);
  std::string patch(4096, '\0');
  for (auto& c : patch) c = static_cast<char>(gen());
  std::string overwritten = pack;
  overwritten.replace(middle, 4096, patch);
  std::string inserted = pack;
  inserted.insert(middle, patch);

  const std::uint64_t plain = plain_deflate(pack);
  std::printf("pack %zu bytes, deflated without flushes %llu\n", pack.size(), (unsigned long long)plain);
  std::printf("| min/avg/max KiB | chunks | archive growth | index bytes | overwrite: chunks + index | insert: chunks + index |\n");
  std::printf("|---|---|---|---|---|---|\n");
  const chunks::ChunkerParams settings[] = {
      {4 << 10, 16 << 10, 64 << 10}, {16 << 10, 64 << 10, 256 << 10}, {64 << 10, 256 << 10, 1 << 20},
      {256 << 10, 1 << 20, 4 << 20}};
  for (const auto& p : settings) {
    std::uint64_t total = 0, t1 = 0, t2 = 0;
    auto base = chunked(pack, p, total);
    auto over = chunked(overwritten, p, t1);
    auto ins = chunked(inserted, p, t2);
    const std::uint64_t index = 24 * base.size();
    std::printf("| %u/%u/%u | %zu | %+.2f %% | %llu | %llu + %llu | %llu + %llu |\n", p.min >> 10, p.avg >> 10,
                p.max >> 10, base.size(), (double(total) - double(plain)) / double(plain) * 100,
                (unsigned long long)index, (unsigned long long)unmatched(base, over), (unsigned long long)index,
                (unsigned long long)unmatched(base, ins), (unsigned long long)index);
  }
}
