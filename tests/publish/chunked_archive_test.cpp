// Large entries written in content-defined chunks: the chunker, the index
// format, chunks that inflate on their own, an archive that every common
// unzip tool reads as a plain ZIP, and output that depends only on the tree.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>
#include <set>

#include <span>

#include "publish/publish.hpp"
#include "support/files.hpp"
#include "support/mixed_pack.hpp"
#include "sync/chunks.hpp"

namespace quarnel {
namespace {

using namespace testsupport;

constexpr std::uint64_t kThreshold = 256 * 1024;

std::vector<std::uint64_t> cuts(std::string_view data, std::size_t piece, std::uint8_t version) {
  chunks::Chunker chunker(version);
  std::vector<std::uint64_t> out;
  std::uint64_t at = 0;
  while (!data.empty()) {
    auto part = data.substr(0, piece);
    auto bytes = std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    while (!bytes.empty()) {
      bool cut = false;
      std::size_t n = chunker.scan(bytes, cut);
      at += n;
      if (cut) out.push_back(at);
      bytes = bytes.subspan(n);
    }
    data.remove_prefix(part.size());
  }
  return out;
}

// The chunker versions as docs/chunks.md defines them, byte by byte with no
// shortcut: published indexes depend on these cuts never moving.
std::array<std::uint64_t, 256> gear_table() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x51A7C0DE5EEDULL;
  for (auto& v : gear) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return gear;
}

struct ReferenceRule {
  std::uint64_t min, avg, max;
  int bits_below_avg, bits_from_avg;  // of the mask, at the top of the hash
};

ReferenceRule reference_rule(int version) {
  if (version == 1) return {16 << 10, 64 << 10, 256 << 10, 18, 14};
  return {32 << 10, 96 << 10, 384 << 10, 17, 15};
}

std::uint64_t top_bits(int bits) { return ~0ULL << (64 - bits); }

std::vector<std::uint64_t> reference_cuts(std::string_view data, int version) {
  static const auto gear = gear_table();
  const ReferenceRule r = reference_rule(version);
  std::vector<std::uint64_t> out;
  std::uint64_t h = 0, length = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    h = (h << 1) + gear[static_cast<unsigned char>(data[i])];
    ++length;
    const std::uint64_t mask = top_bits(length < r.avg ? r.bits_below_avg : r.bits_from_avg);
    if (length >= r.min && (length >= r.max || (h & mask) == 0)) {
      out.push_back(i + 1);
      h = length = 0;
    }
  }
  return out;
}

// 64 bytes whose hash has the top `zero` bits clear and, unless `zero` is
// `not_zero`, not all of the top `not_zero` bits: placed so that they end at
// some length, they allow a cut there under the one mask and not the other.
std::string tail_passing(int zero, int not_zero, std::uint64_t seed) {
  static const auto gear = gear_table();
  std::string tail(64, '\0');
  for (;;) {
    std::uint64_t h = 0;
    for (auto& c : tail) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(seed >> 56);
      h = (h << 1) + gear[static_cast<unsigned char>(c)];
    }
    if ((h & top_bits(zero)) == 0 && (zero == not_zero || (h & top_bits(not_zero)) != 0)) return tail;
  }
}

// The fast chunker, fed in pieces of every size, cuts exactly where the
// reference does, for each version and every kind of input that decides a
// cut: shifted, edited, empty or tiny files, runs of one byte, and cuts at
// exactly the smallest size, the average (where version 1's mask changes)
// and the largest.
TEST(Chunker, CutsWhereTheReferenceDoesForEveryVersion) {
  const std::string pack = mixed_pack(4 << 20, 3);
  std::string inserted = pack;
  inserted.insert(pack.size() / 2, random_bytes(4096, 9));
  std::string deleted = pack;
  deleted.erase(pack.size() / 2, 4096);
  for (std::uint8_t version = 1; version <= chunks::kChunkerVersion; ++version) {
    SCOPED_TRACE(fmt::format("version {}", version));
    const ReferenceRule r = reference_rule(version);
    ASSERT_EQ(chunks::chunker_params(version), (chunks::ChunkerParams{std::uint32_t(r.min), std::uint32_t(r.avg),
                                                                      std::uint32_t(r.max)}));
    struct Case {
      std::string name;
      std::string data;
      std::vector<std::uint64_t> expected;  // the reference's, unless said here
    };
    std::vector<Case> cases = {
        {"a mixed pack", pack, {}},
        {"the pack shifted by one byte", pack.substr(1), {}},
        {"the pack shifted by 4095 bytes", pack.substr(4095), {}},
        {"4 KiB inserted in the middle", inserted, {}},
        {"4 KiB deleted in the middle", deleted, {}},
        {"4 KiB appended", pack + random_bytes(4096, 10), {}},
        {"empty", "", {}},
        {"one byte", "x", {}},
        {"63 bytes", random_bytes(63, 11), {}},
        {"one byte short of the smallest chunk", random_bytes(r.min - 1, 12), {}},
        {"the smallest chunk", random_bytes(r.min, 13), {}},
        {"a zero run", std::string(1 << 20, '\0'), {}},
        {"an 'x' run", std::string(1 << 20, 'x'), {}},
    };
    // A cut allowed exactly at the smallest size: the decision rests on the
    // 64 bytes before it, the first of them in the top bit alone.
    {
      const int bits = r.min < r.avg ? r.bits_below_avg : r.bits_from_avg;
      cases.push_back({"a cut at exactly the smallest size",
                       random_bytes(r.min - 64, 4) + tail_passing(bits, bits, 1) + random_bytes(300'000, 5),
                       {}});
      EXPECT_EQ(reference_cuts(cases.back().data, version).front(), r.min);
    }
    // Where the mask changes: a tail that passes only the mask from the
    // average on cuts when it ends at the average, and not one byte before.
    if (r.bits_below_avg != r.bits_from_avg) {
      const std::string tail = tail_passing(r.bits_from_avg, r.bits_below_avg, 2);
      const std::string after = random_bytes(300'000, 6);
      std::string before;
      // Bytes before the tail that allow no cut of their own, the windows
      // reaching into the tail included.
      for (std::uint32_t seed = 20; before.empty(); ++seed) {
        std::string s = random_bytes(r.avg - 64, seed);
        auto c = reference_cuts(s + tail + after, version);
        if (!c.empty() && c.front() == r.avg) before = s;
      }
      cases.push_back({"a cut at exactly the average", before + tail + after, {}});
      cases.push_back({"the same tail one byte before the average", before.substr(1) + tail + after, {}});
      EXPECT_NE(reference_cuts(cases.back().data, version).front(), r.avg - 1);
    }
    // A run whose hash never passes the mask: cuts at the largest size only.
    {
      static const auto gear = gear_table();
      unsigned byte = 0;
      // After 64 bytes of one value the hash is fixed: minus its gear value.
      while ((-gear[byte] & top_bits(std::min(r.bits_below_avg, r.bits_from_avg))) == 0) ++byte;
      const std::string run(3 * r.max + 5, static_cast<char>(byte));
      cases.push_back({"a run cut at the largest size", run, {r.max, 2 * r.max, 3 * r.max}});
    }
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto expected = c.expected.empty() ? reference_cuts(c.data, version) : c.expected;
      if (!c.expected.empty()) {
        EXPECT_EQ(reference_cuts(c.data, version), expected);
      }
      for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{100'003}, c.data.size() + 1}) {
        EXPECT_EQ(cuts(c.data, piece, version), expected) << "fed in pieces of " << piece;
      }
    }
  }
}

// Sizes stay within the version's bounds around its average, and 4 KiB
// inserted in the middle of a pack leaves every other chunk as it was but
// the few next to it: version 2 resynchronises at the first old cut far
// enough from the new chunk's start.
TEST(Chunker, SizesStayInBoundsAndAnInsertionChangesFewChunks) {
  const std::string pack = mixed_pack(8 << 20, 3);
  const struct {
    std::uint8_t version;
    std::size_t changed_at_most;  // chunks of the new file the old one lacks, in any of the cases
  } versions[] = {{1, 4}, {2, 2}};
  for (const auto& v : versions) {
    SCOPED_TRACE(fmt::format("version {}", v.version));
    const chunks::ChunkerParams p = chunks::chunker_params(v.version);
    const auto whole = cuts(pack, pack.size(), v.version);
    std::uint64_t previous = 0;
    for (auto c : whole) {
      EXPECT_GE(c - previous, p.min);
      EXPECT_LE(c - previous, p.max);
      previous = c;
    }
    const double average = double(whole.back()) / double(whole.size());
    EXPECT_GT(average, p.avg / 2.0);
    EXPECT_LT(average, p.avg * 2.0);

    auto chunk_set = [](const std::string& data, const std::vector<std::uint64_t>& ends) {
      std::set<std::string_view> out;
      std::uint64_t from = 0;
      for (auto e : ends) {
        out.insert(std::string_view(data).substr(from, e - from));
        from = e;
      }
      out.insert(std::string_view(data).substr(from));
      return out;
    };
    const auto before = chunk_set(pack, whole);
    std::size_t worst = 0;
    for (std::size_t at : {pack.size() / 3, pack.size() / 2 + 12'345, pack.size() * 3 / 4 + 999}) {
      std::string inserted = pack;
      inserted.insert(at, random_bytes(4096, static_cast<std::uint32_t>(at)));
      std::size_t changed = 0;
      for (auto chunk : chunk_set(inserted, cuts(inserted, 65536, v.version))) changed += !before.contains(chunk);
      worst = std::max(worst, changed);
    }
    EXPECT_GE(worst, 1u);
    EXPECT_LE(worst, v.changed_at_most);
  }
}

chunks::Index sample_index() {
  chunks::Index index;
  chunks::IndexEntry e{"data/pack.bin", std::string(32, 'a'), 1'000, 0, 0, {}};
  for (std::uint32_t i = 1; i <= 3; ++i) {
    chunks::Chunk c{20'000 * i, 9'000 * i, chunks::chunk_hash(std::to_string(i))};
    e.chunks.push_back(c);
    e.size += c.size;
    e.compressed += c.compressed;
  }
  index.entries.push_back(e);
  return index;
}

// Each version reads back as written; an index of a version this build does
// not know, or with sizes that are not its version's, is refused whole.
TEST(ChunkIndex, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
  for (std::uint8_t version = 1; version <= chunks::kChunkerVersion; ++version) {
    SCOPED_TRACE(fmt::format("version {}", version));
    chunks::Index index = sample_index();
    index.version = version;
    const std::string good = chunks::encode_index(index);
    EXPECT_EQ(good[5], static_cast<char>(version));
    auto back = chunks::decode_index(good);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->version, version);
    ASSERT_EQ(back->entries.size(), 1u);
    EXPECT_EQ(back->entries[0].name, "data/pack.bin");
    EXPECT_EQ(back->entries[0].chunks.size(), 3u);
    EXPECT_EQ(back->entries[0].chunks[2].hash, chunks::chunk_hash("3"));
    EXPECT_EQ(chunks::encode_index(*back), good);

    auto changed = [&](std::size_t at, char to) {
      std::string s = good;
      s[at] = to;
      return s;
    };
    const std::size_t entry = 4 + 4 + 12 + 4;  // where the entry starts
    const std::size_t sizes = entry + 2 + 13 + 32 + 8;  // its uncompressed size
    // The first chunk's compressed size and the entry's, both 65,536 more:
    // sums agree, but no deflate stream grows a 20,000-byte chunk that much.
    std::string swollen = changed(sizes + 8 + 2, 1);
    swollen[sizes + 8 + 8 + 4 + 4 + 2] = 1;
    std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"another magic", changed(0, 'X')},
        {"another index format", changed(4, 2)},
        {"chunker version 0", changed(5, 0)},
        {"a chunker version after the newest", changed(5, static_cast<char>(chunks::kChunkerVersion + 1))},
        {"other chunk sizes", changed(8, 1)},
        {"cut short", good.substr(0, good.size() - 1)},
        {"bytes after the end", good + "x"},
        {"a total that is not the chunks' sum", changed(sizes, 1)},
        {"a digest that is not lowercase hex", changed(entry + 2 + 13, 'G')},
        {"more chunks than bytes", changed(entry + 2 + 13 + 32 + 24, 100)},
        {"a chunk bigger compressed than deflate makes it", swollen},
    };
    // The header's version decides the sizes it must carry.
    for (std::uint8_t other = 1; other <= chunks::kChunkerVersion; ++other) {
      if (chunks::chunker_params(other) == chunks::chunker_params(version)) continue;
      bad.emplace_back(fmt::format("version {} with version {}'s sizes", other, version),
                       changed(5, static_cast<char>(other)));
    }
    for (const auto& [name, bytes] : bad) EXPECT_FALSE(chunks::decode_index(bytes)) << name;
  }
}

struct ChunkedPublish : ::testing::Test {
  TempDir work;
  fs::path client = work / "client";
  std::string pack = mixed_pack(3 << 20, 11);

  void SetUp() override {
    write_file(client / "data" / "pack.bin", pack);
    write_file(client / "data" / "small.txt", "small, whole");
    write_file(client / "quarn", "#!/bin/sh\necho game\n");
  }
  Manifest publish(const fs::path& out, std::uint64_t threshold = kThreshold,
                   std::uint8_t version = chunks::kChunkerVersion) {
    publish::PublishOptions o;
    o.client_dir = client;
    o.out_dir = out;
    o.chunk_threshold = threshold;
    o.chunker_version = version;
    o.force = true;
    auto m = publish::publish_client(o);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : Manifest{};
  }
};

// For each chunker version the publisher can write (the newest unless asked),
// the cuts are the reference's and every chunk decodes alone.
TEST_F(ChunkedPublish, EveryChunkInflatesOnItsOwnToTheBytesItsHashNames) {
  for (std::uint8_t version = 1; version <= chunks::kChunkerVersion; ++version) {
    SCOPED_TRACE(fmt::format("version {}", version));
    const fs::path out = work / fmt::format("out{}", version);
    const Manifest m = publish(out, kThreshold, version);
    ASSERT_TRUE(m.chunk_index);
    EXPECT_EQ(m.chunk_index->name, "client.zip.chunks");
    const std::string bytes = read_file(out / m.chunk_index->name);
    EXPECT_EQ(bytes.size(), m.chunk_index->size);
    EXPECT_EQ(md5_hex(bytes), m.chunk_index->hash);
    auto index = chunks::decode_index(bytes);
    ASSERT_TRUE(index) << index.error();
    ASSERT_EQ(index->entries.size(), 1u) << "only the file above the threshold";
    const auto& e = index->entries[0];
    EXPECT_EQ(e.name, "data/pack.bin");
    EXPECT_EQ(e.md5, m.files.at("data/pack.bin").hash);
    EXPECT_EQ(e.size, pack.size());
    EXPECT_GT(e.chunks.size(), 20u);
    EXPECT_EQ(index->version, version);
    std::vector<std::uint64_t> ends;
    for (const auto& c : e.chunks) ends.push_back((ends.empty() ? 0 : ends.back()) + c.size);
    ends.pop_back();  // the file's end, not a cut
    EXPECT_EQ(ends, reference_cuts(pack, version));

    const std::string archive = read_file(out / "client.zip");
    std::uint64_t at = e.data_offset, from = 0;
    for (std::size_t i = 0; i < e.chunks.size(); ++i) {
      const auto& c = e.chunks[i];
      auto inflated = chunks::inflate_chunk(std::string_view(archive).substr(at, c.compressed), c.size);
      ASSERT_TRUE(inflated) << "chunk " << i << ": " << inflated.error();
      ASSERT_EQ(*inflated, pack.substr(from, c.size)) << "chunk " << i;
      EXPECT_EQ(chunks::chunk_hash(*inflated), c.hash);
      at += c.compressed;
      from += c.size;
    }
    // A chunk cut into its data, or asked for more bytes than it holds, does
    // not pass for one. (Its last bytes are the flush's empty block: without
    // them the data is still whole, and the hash decides.)
    const auto& c0 = e.chunks[0];
    const std::string_view first = std::string_view(archive).substr(e.data_offset, c0.compressed);
    EXPECT_FALSE(chunks::inflate_chunk(first.substr(0, c0.compressed - 8), c0.size));
    EXPECT_FALSE(chunks::inflate_chunk(first, c0.size + 1));
    EXPECT_FALSE(chunks::inflate_chunk(first, c0.size - 1));
  }
  // The default is the newest version; one this build does not know is
  // refused.
  EXPECT_EQ(publish::PublishOptions{}.chunker_version, chunks::kChunkerVersion);
  {
    publish::PublishOptions o;
    o.client_dir = client;
    o.out_dir = work / "unknown";
    o.chunker_version = chunks::kChunkerVersion + 1;
    EXPECT_FALSE(publish::publish_client(o));
    EXPECT_FALSE(fs::exists(work / "unknown" / "manifest.json"));
  }

  // Without chunks there is no index and no field.
  const Manifest plain = publish(work / "plain", 0);
  EXPECT_FALSE(plain.chunk_index);
  EXPECT_FALSE(fs::exists(work / "plain" / "client.zip.chunks"));
}

// Each tool extracts exactly the client's files and reports no problem.
TEST_F(ChunkedPublish, CommonUnzipToolsReadThePlainZip) {
  const fs::path out = work / "out";
  publish(out);
  const fs::path archive = out / "client.zip";
  std::map<std::string, std::string> expected;
  for (const auto& [path, node] : snapshot(client)) {
    if (node.kind == Node::kFile) expected[path] = node.content;
  }
  const struct {
    const char* tool;
    std::string test;      // a check of the archive; empty for none
    std::string extract;   // into the folder given last
    const char* said_ok;   // in the check's output
  } tools[] = {
      {"unzip", "unzip -t " + quote(archive), "unzip -q -o " + quote(archive) + " -d ", "No errors detected"},
      {"bsdtar", "bsdtar -tvf " + quote(archive), "bsdtar -xf " + quote(archive) + " -C ", "data/pack.bin"},
      {"7z", "7z t " + quote(archive), "7z x -y " + quote(archive) + " -o", "Everything is Ok"},
      {"python3",
       "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
       "print(\"bad\" if z.testzip() else \"zip ok\")' " + quote(archive),
       "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " + quote(archive) +
           " ",
       "zip ok"},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.tool);
    ASSERT_TRUE(have_tool(t.tool)) << t.tool << " is installed by scripts/bootstrap";
    Ran checked = run_captured(t.test + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find(t.said_ok), std::string::npos) << checked.out;
    for (const char* word : {"warning", "WARNING", "Warning", "error:"}) {
      EXPECT_EQ(checked.out.find(word), std::string::npos) << checked.out;
    }
    const fs::path into = work / (std::string("by-") + t.tool);
    fs::create_directories(into);
    Ran extracted = run_captured(t.extract + quote(into) + " 2>&1");
    EXPECT_EQ(extracted.status, 0) << extracted.out;
    std::map<std::string, std::string> got;
    for (const auto& [path, node] : snapshot(into)) {
      if (node.kind == Node::kFile) got[path] = node.content;
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the extracted files are not the client's";
  }
}

TEST_F(ChunkedPublish, SameTreeSameBytesWhetherOrNotAPreviousReleaseIsThere) {
  const Manifest first = publish(work / "one");
  const Manifest again = publish(work / "two");
  EXPECT_EQ(read_file(work / "one" / "client.zip"), read_file(work / "two" / "client.zip"));
  EXPECT_EQ(read_file(work / "one" / "client.zip.chunks"), read_file(work / "two" / "client.zip.chunks"));

  // Over a previous release of another tree, the archive takes a name of
  // its own; its bytes and its index are those of a fresh publish.
  const fs::path over = work / "over";
  std::string older = pack;
  older.replace(older.size() / 2, 4096, random_bytes(4096, 5));
  write_file(client / "data" / "pack.bin", older);
  publish(over);
  write_file(client / "data" / "pack.bin", pack);
  const Manifest next = publish(over);
  EXPECT_EQ(next.archive.hash, first.archive.hash);
  EXPECT_EQ(read_file(over / next.archive.name), read_file(work / "one" / "client.zip"));
  ASSERT_TRUE(next.chunk_index);
  EXPECT_EQ(next.chunk_index->name, next.archive.name + ".chunks");
  EXPECT_EQ(read_file(over / next.chunk_index->name), read_file(work / "one" / "client.zip.chunks"));
}

// Publishing over the previous release copies the compressed bytes of
// unchanged files (of a chunked one, all its chunks but the last, which
// ends the stream); the archive is still the one a fresh publish writes,
// and a previous archive whose bytes are damaged is not copied from.
TEST_F(ChunkedPublish, UnchangedFilesAreCopiedFromThePreviousArchiveAsTheyWouldBeWritten) {
  const fs::path over = work / "over";
  publish(over);
  write_file(client / "data" / "small.txt", "small, release 2");
  const Manifest fresh = publish(work / "fresh");

  std::vector<std::string> notes;
  auto publish_over = [&] {
    notes.clear();
    publish::PublishOptions o;
    o.client_dir = client;
    o.out_dir = over;
    o.chunk_threshold = kThreshold;
    o.note = [&](const std::string& line) { notes.push_back(line); };
    auto m = publish::publish_client(o);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : Manifest{};
  };
  // The "copied N unchanged files" line, or the one about chunks.
  auto copied = [&](std::string_view what = " unchanged files (") {
    for (const auto& n : notes) {
      if (n.starts_with("copied ") && n.find(what) != std::string::npos) return n;
    }
    return std::string();
  };
  auto previous = chunks::decode_index(read_file(over / "client.zip.chunks"));
  ASSERT_TRUE(previous);
  const auto& pack_chunks = previous->entries[0].chunks;
  const Manifest next = publish_over();
  EXPECT_EQ(copied(), "copied 1 unchanged files (20 bytes) from the previous archive");
  EXPECT_EQ(copied(" unchanged chunks ("), fmt::format("copied {} unchanged chunks ({} bytes) of chunked files from the previous archive",
                                          pack_chunks.size() - 1, pack.size() - pack_chunks.back().size));
  EXPECT_EQ(next.archive.hash, fresh.archive.hash);
  EXPECT_EQ(read_file(over / next.archive.name), read_file(work / "fresh" / "client.zip"));
  ASSERT_TRUE(next.chunk_index);
  EXPECT_EQ(read_file(over / next.chunk_index->name), read_file(work / "fresh" / "client.zip.chunks"));

  // One bit flipped inside the pack's compressed bytes of what is now the
  // previous archive: the pack is compressed again, the rest still copied.
  auto index = chunks::decode_index(read_file(over / next.chunk_index->name));
  ASSERT_TRUE(index);
  std::string damaged = read_file(over / next.archive.name);
  damaged[index->entries[0].data_offset + index->entries[0].compressed / 2] ^= 0x10;
  write_file(over / next.archive.name, damaged);
  write_file(client / "data" / "small.txt", "small, release 3");
  const Manifest third_fresh = publish(work / "fresh3");
  const Manifest third = publish_over();
  EXPECT_EQ(copied(), "copied 1 unchanged files (20 bytes) from the previous archive");
  EXPECT_EQ(third.archive.hash, third_fresh.archive.hash);
}


// A changed large file over the previous release: the chunks it still
// holds are copied from the previous archive, the changed ones compressed,
// and the archive is byte for byte a fresh publish's. From a previous
// archive that is not the one its manifest names, nothing is copied.
TEST_F(ChunkedPublish, AChangedFileCopiesTheChunksItStillHolds) {
  const std::size_t middle = pack.size() / 2 + 12'345;
  std::string overwritten = pack;
  overwritten.replace(middle, 4096, random_bytes(4096, 7));
  std::string inserted = pack;
  inserted.insert(middle, random_bytes(4096, 8));
  const struct {
    const char* name;
    std::string now;
    bool damage;  // one bit flipped in the previous archive's first chunk
  } cases[] = {
      {"4 KiB overwritten", overwritten, false},
      {"4 KiB inserted", inserted, false},
      {"4 KiB overwritten, the previous archive damaged", overwritten, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path over = work / "over";
    fs::remove_all(over);
    write_file(client / "data" / "pack.bin", pack);
    const Manifest first = publish(over);
    ASSERT_TRUE(first.chunk_index);
    auto before = chunks::decode_index(read_file(over / first.chunk_index->name));
    ASSERT_TRUE(before);
    const std::size_t chunks_before = before->entries[0].chunks.size();
    if (c.damage) {
      std::string archive = read_file(over / "client.zip");
      archive[before->entries[0].data_offset + before->entries[0].chunks[0].compressed / 2] ^= 0x10;
      write_file(over / "client.zip", archive);
    }
    write_file(client / "data" / "pack.bin", c.now);
    const fs::path fresh = work / "fresh";
    fs::remove_all(fresh);
    const Manifest expected = publish(fresh);

    std::vector<std::string> notes;
    publish::PublishOptions o;
    o.client_dir = client;
    o.out_dir = over;
    o.chunk_threshold = kThreshold;
    o.note = [&](const std::string& line) { notes.push_back(line); };
    auto next = publish::publish_client(o);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->archive.hash, expected.archive.hash);
    EXPECT_EQ(read_file(over / next->archive.name), read_file(fresh / "client.zip"));
    ASSERT_TRUE(next->chunk_index);
    EXPECT_EQ(read_file(over / next->chunk_index->name), read_file(fresh / "client.zip.chunks"));

    static const std::regex line(R"(copied (\d+) unchanged chunks \((\d+) bytes\) of chunked files from the previous archive)");
    std::smatch m;
    auto said = std::find_if(notes.begin(), notes.end(), [&](const std::string& n) { return std::regex_match(n, m, line); });
    if (c.damage) {
      EXPECT_EQ(said, notes.end()) << "copied from a damaged archive";
      continue;
    }
    ASSERT_NE(said, notes.end()) << ::testing::PrintToString(notes);
    const std::size_t copied = std::stoul(m[1]);
    // All but the changed chunks (an insertion can move the next cut too)
    // and the last (it ends the stream).
    EXPECT_GE(copied + 4, chunks_before);
    EXPECT_LE(copied + 2, chunks_before);
    EXPECT_LT(std::stoull(m[2]), c.now.size());
  }
}

// Over a release whose chunks an older chunker cut, the publish writes the
// newest version, byte for byte as into an empty folder: chunks are copied
// by content alone (so few match), and an unchanged chunked entry is never
// copied whole with the old cuts, even when the chunks cannot be copied.
TEST_F(ChunkedPublish, OverAReleaseOfChunkerVersion1TheArchiveIsAFreshPublishOfTheNewest) {
  const std::size_t middle = pack.size() / 2 + 12'345;
  std::string inserted = pack;
  inserted.insert(middle, random_bytes(4096, 8));
  const struct {
    const char* name;
    std::string now;
    bool damage_small;  // one bit flipped in small.txt's entry of the previous archive
  } cases[] = {
      {"the pack unchanged", pack, false},
      {"4 KiB inserted in the pack", inserted, false},
      {"the pack unchanged, the previous archive damaged elsewhere", pack, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path over = work / "over";
    fs::remove_all(over);
    write_file(client / "data" / "pack.bin", pack);
    write_file(client / "data" / "small.txt", "small, whole");
    const Manifest first = publish(over, kThreshold, 1);
    ASSERT_TRUE(first.chunk_index);
    if (c.damage_small) {
      std::string archive = read_file(over / "client.zip");
      const std::size_t at = archive.find("small, whole");
      ASSERT_EQ(at, std::string::npos) << "small.txt is deflated";
      auto index = chunks::decode_index(read_file(over / first.chunk_index->name));
      ASSERT_TRUE(index);
      // small.txt's entry follows the pack's data: its data after its header.
      const std::uint64_t pack_end = index->entries[0].data_offset + index->entries[0].compressed;
      const std::size_t small = archive.find("data/small.txt", pack_end);
      ASSERT_NE(small, std::string::npos);
      archive[small + std::string_view("data/small.txt").size() + 1] ^= 0x10;
      write_file(over / "client.zip", archive);
    }
    write_file(client / "data" / "pack.bin", c.now);
    write_file(client / "data" / "small.txt", "small, release 2");
    const fs::path fresh = work / "fresh";
    fs::remove_all(fresh);
    const Manifest expected = publish(fresh);

    const Manifest next = publish(over);
    EXPECT_EQ(next.archive.hash, expected.archive.hash);
    EXPECT_TRUE(read_file(over / next.archive.name) == read_file(fresh / "client.zip")) << "archives differ";
    ASSERT_TRUE(next.chunk_index);
    const std::string index = read_file(over / next.chunk_index->name);
    EXPECT_TRUE(index == read_file(fresh / "client.zip.chunks")) << "indexes differ";
    auto decoded = chunks::decode_index(index);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->version, chunks::kChunkerVersion);
  }
}

}  // namespace
}  // namespace quarnel
