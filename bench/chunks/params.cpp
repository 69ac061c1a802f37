// Chunker rules weighed on one pack, bytes only: for each rule (min, average
// and max sizes, the cut mask's bits below and from the average), the
// archive's growth from the flushes, the index's size, and what a launcher
// fetches (changed chunks, compressed, plus the index) after edits:
// - the bench's own changes at its middle (4 KiB overwritten, 4 KiB
//   inserted, with the bytes bench.py wrote beside the pack), 4 KiB deleted
//   there and 4 KiB appended;
// - the same three edits at SAMPLES positions spread over the pack, with
//   the mean and the worst.
// Each edit is chunked again only from the cut before it until the cuts
// agree with the old ones: after a common cut, chunks are the same.
// Rules that are chunker versions are checked against the library's chunker
// first. Built and run by `bench/chunks/run params [SIZE_MIB]`.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "sync/chunks.hpp"

using namespace quarnel;

namespace {

struct Rule {
  const char* name;
  std::uint32_t min, avg, max;
  int small_bits, large_bits;  // mask bits below avg, and from avg on
  int version = 0;             // the library's chunker of that version, 0: none
};

const auto& kGear = chunks::gear_table();

std::uint64_t top(int bits) { return bits <= 0 ? 0 : ~0ULL << (64 - bits); }

// Cut ends (offsets after each chunk, the last one the end) of `data`.
std::vector<std::uint64_t> cut(std::string_view data, const Rule& r) {
  const std::uint64_t small = top(r.small_bits), large = top(r.large_bits);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t n = data.size() - start;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + start;
    std::size_t len = std::min<std::size_t>(n, r.max);
    std::size_t i = r.min > 64 ? std::min<std::size_t>(n, r.min - 64) : 0;
    std::uint64_t h = 0;
    std::size_t end = len;
    for (; i < len; ++i) {
      h = (h << 1) + kGear[p[i]];
      if (i + 1 >= r.min && (h & (i + 1 < r.avg ? small : large)) == 0) {
        end = i + 1;
        break;
      }
    }
    start += end;
    out.push_back(start);
  }
  return out;
}

std::vector<std::uint64_t> library_cuts(std::string_view data, int version) {
  chunks::Chunker chunker(static_cast<std::uint8_t>(version));
  std::vector<std::uint64_t> out;
  auto bytes = std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::uint64_t at = 0;
  while (!bytes.empty()) {
    bool c = false;
    std::size_t n = chunker.scan(bytes, c);
    at += n;
    bytes = bytes.subspan(n);
    if (c) out.push_back(at);
  }
  if (out.empty() || out.back() != data.size()) out.push_back(data.size());
  return out;
}

// A chunk deflated as the publisher writes it: after a full flush, alone.
std::uint64_t deflated(std::string_view chunk, int flush = Z_FULL_FLUSH) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(deflateBound(&z, chunk.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
  z.avail_in = static_cast<uInt>(chunk.size());
  std::uint64_t made = 0;
  int rc;
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&z, flush);
    made += out.size() - z.avail_out;
  } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  deflateEnd(&z);
  return made;
}

struct Key {
  std::size_t operator()(const chunks::ChunkHash& h) const {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

struct Edit {
  std::string name;
  std::uint64_t at = 0;
  std::uint64_t removed = 0;
  std::string inserted;
};

struct Fetched {
  std::uint64_t bytes = 0;  // compressed, index excluded
  std::size_t chunks = 0;
};

// What the launcher fetches for `e`: the new file's chunks from the cut at
// or before the edit until a cut the old file also has (shifted).
Fetched fetched(const std::string& pack, const std::vector<std::uint64_t>& ends,
                const std::unordered_set<chunks::ChunkHash, Key>& held, const Edit& e, const Rule& r) {
  // The file's end is no cut: an append continues its last chunk.
  auto first = std::upper_bound(ends.begin(), ends.end() - 1, e.at);
  const std::uint64_t start = first == ends.begin() ? 0 : *(first - 1);
  const std::uint64_t edit_end = e.at + e.inserted.size();  // in the new file
  const std::int64_t shift = static_cast<std::int64_t>(e.inserted.size()) - static_cast<std::int64_t>(e.removed);
  Fetched f;
  for (std::uint64_t span = 4u << 20;; span *= 4) {
    const std::uint64_t rest_from = e.at + e.removed;
    std::string region = pack.substr(start, e.at - start) + e.inserted +
                         pack.substr(rest_from, std::min<std::uint64_t>(span, pack.size() - rest_from));
    const bool to_end = rest_from + span >= pack.size();
    auto new_ends = cut(region, r);
    f = {};
    std::uint64_t prev = 0;
    bool synced = false;
    for (auto c : new_ends) {
      const std::uint64_t abs = start + c;
      // Past the edit with a whole window of old bytes before it, and an old
      // cut there: from here on the chunks are the old ones.
      if (abs >= edit_end + 64 && std::binary_search(ends.begin(), ends.end(), abs - shift)) {
        std::string_view chunk(region.data() + prev, c - prev);
        if (!held.contains(chunks::chunk_hash(chunk))) {
          ++f.chunks;
          f.bytes += deflated(chunk);
        }
        synced = true;
        break;
      }
      if (c == region.size() && !to_end) break;  // a cut only the region's end made
      std::string_view chunk(region.data() + prev, c - prev);
      if (!held.contains(chunks::chunk_hash(chunk))) {
        ++f.chunks;
        f.bytes += deflated(chunk);
      }
      prev = c;
    }
    if (synced || to_end) return f;
  }
}

std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: params PACK OVERWRITE_BYTES INSERT_BYTES [SAMPLES]\n");
    return 2;
  }
  const std::string pack = read(argv[1]);
  const std::string over_bytes = read(argv[2]), insert_bytes = read(argv[3]);
  const int samples = argc > 4 ? std::atoi(argv[4]) : 32;
  const std::uint64_t middle = pack.size() / 2 + 12'345;
  std::mt19937_64 gen(7);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  };
  const std::vector<Edit> bench = {
      {"overwrite", middle, 4096, over_bytes},
      {"insert", middle, 0, insert_bytes},
      {"delete", middle, 4096, ""},
      {"append", pack.size(), 0, random_bytes(4096)},
  };
  std::vector<Edit> spread[3];
  for (int i = 0; i < samples; ++i) {
    const std::uint64_t at = (pack.size() - 8192) / samples * i + gen() % 65536;
    spread[0].push_back({"overwrite", at, 4096, random_bytes(4096)});
    spread[1].push_back({"insert", at, 0, random_bytes(4096)});
    spread[2].push_back({"delete", at, 4096, ""});
  }
  // The flushes' cost, on the first part of the pack.
  const std::string_view part = std::string_view(pack).substr(0, std::min<std::size_t>(pack.size(), 128u << 20));
  const std::uint64_t plain = deflated(part, Z_FINISH);

  std::vector<Rule> rules = {
      {"version 1: 16/64/256/18/14", 16 << 10, 64 << 10, 256 << 10, 18, 14, 1},
      {"version 2: 32/96/384/17/15", 32 << 10, 96 << 10, 384 << 10, 17, 15, 2},
  };
  for (int i = 5; i < argc; ++i) {
    Rule r{argv[i], 0, 0, 0, 0, 0};
    unsigned mn, av, mx;
    if (std::sscanf(argv[i], "%u/%u/%u/%d/%d", &mn, &av, &mx, &r.small_bits, &r.large_bits) != 5) return 2;
    r.min = mn << 10;
    r.avg = av << 10;
    r.max = mx << 10;
    rules.push_back(r);
  }
  std::printf("pack %zu bytes; growth on the first %zu bytes (deflated alone %llu); %d positions spread\n",
              pack.size(), part.size(), (unsigned long long)plain, samples);
  std::printf("| rule min/avg/max KiB, bits | chunks | mean KiB | growth | index | bench overwrite | bench insert "
              "| delete | append | spread overwrite mean/max | spread insert mean/max | spread delete mean/max "
              "| insert chunks mean |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rules) {
    const auto ends = cut(pack, r);
    if (r.version) {
      if (library_cuts(pack, r.version) != ends) {
        std::fprintf(stderr, "%s: the library's chunker cuts elsewhere\n", r.name);
        return 1;
      }
    }
    std::unordered_set<chunks::ChunkHash, Key> held;
    std::uint64_t prev = 0, flushed = 0;
    for (auto c : ends) {
      held.insert(chunks::chunk_hash(std::string_view(pack).substr(prev, c - prev)));
      if (c <= part.size()) flushed += deflated(part.substr(prev, c - prev));
      else if (prev < part.size()) flushed += deflated(part.substr(prev), Z_FINISH);
      prev = c;
    }
    const std::uint64_t index = 24 + 2 + 13 + 32 + 28 + 24 * ends.size();
    auto total = [&](const Edit& e) { return fetched(pack, ends, held, e, r).bytes + index; };
    std::printf("| %s | %zu | %.1f | %+.3f %% | %llu |", r.name, ends.size(), double(pack.size()) / ends.size() / 1024,
                (double(flushed) - double(plain)) / double(plain) * 100, (unsigned long long)index);
    for (const auto& e : bench) std::printf(" %llu |", (unsigned long long)total(e));
    double insert_chunks = 0;
    for (int k = 0; k < 3; ++k) {
      std::uint64_t sum = 0, worst = 0;
      for (const auto& e : spread[k]) {
        auto f = fetched(pack, ends, held, e, r);
        sum += f.bytes + index;
        worst = std::max(worst, f.bytes + index);
        if (k == 1) insert_chunks += f.chunks;
      }
      std::printf(" %llu / %llu |", (unsigned long long)(sum / spread[k].size()), (unsigned long long)worst);
    }
    std::printf(" %.2f |\n", insert_chunks / samples);
    std::fflush(stdout);
  }
}
