// Archives written at test time by real archivers; the reader's bytes, modes and link targets
// must equal what an established extractor (bsdtar, or unzip for Deflate64, which bsdtar lacks)
// makes of the same archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace ziptest;
using quarnel::zip::Archive;

// A tree with the shapes that break decoders: an empty file, text, incompressible bytes, long
// runs (Deflate64 lengths beyond 258) and repeats 40-60 KiB apart (Deflate64 distance codes 30
// and 31), big enough to cross every internal buffer boundary several times.
void make_tree(const fs::path& root, bool with_link) {
  write_file(root / "empty.txt", "");
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    text += "line " + std::to_string(i * 7919 % 10007) + " of the quarnel test tree\n";
  }
  write_file(root / "text.txt", text);
  write_file(root / "random.bin", random_bytes(300 * 1024, 1));
  std::string mixed;
  std::string block = random_bytes(48 * 1024, 2);
  while (mixed.size() < 3 * 1024 * 1024) {
    mixed += block;
    mixed += std::string(70000 + mixed.size() % 1000, static_cast<char>(mixed.size() & 0xff));
    mixed += random_bytes(9000, static_cast<std::uint32_t>(mixed.size()));
    block[mixed.size() % block.size()] ^= 0x5a;
  }
  write_file(root / "big" / "mixed.bin", mixed);
  write_file(root / "sub" / "dir" / "nested.txt", "nested\n");
  fs::create_directories(root / "emptydir");
  write_file(root / "tool.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(root / "tool.sh", fs::perms(0755));
  if (with_link) fs::create_symlink("text.txt", root / "link");
}

struct ArchiverCase;
void PrintTo(const ArchiverCase& c, std::ostream* os);

struct ArchiverCase {
  const char* name;
  const char* tool;       // must be on PATH
  const char* command;    // run inside the source tree; writes ../out.zip
  const char* reference;  // "bsdtar" or "unzip"
  std::uint16_t method;   // expected method of the non-empty files
};

void PrintTo(const ArchiverCase& c, std::ostream* os) { *os << c.name; }

const ArchiverCase kCases[] = {
    {"InfoZipDeflate", "zip", "zip -q -r -y -X ../out.zip .", "bsdtar", 8},
    {"InfoZipStore", "zip", "zip -q -r -y -X -0 ../out.zip .", "bsdtar", 0},
    {"SevenZipDeflate", "7z", "7z a -tzip -mm=Deflate ../out.zip . >/dev/null", "bsdtar", 8},
    {"SevenZipDeflate64", "7z", "7z a -tzip -mm=Deflate64 -mx=9 ../out.zip . >/dev/null", "unzip",
     9},
    {"SevenZipBzip2", "7z", "7z a -tzip -mm=BZip2 ../out.zip . >/dev/null", "bsdtar", 12},
    {"SevenZipLzma", "7z", "7z a -tzip -mm=LZMA ../out.zip . >/dev/null", "bsdtar", 14},
    {"SevenZipXz", "7z", "7z a -tzip -mm=XZ ../out.zip . >/dev/null", "bsdtar", 95},
    {"SevenZipCopy", "7z", "7z a -tzip -mm=Copy ../out.zip . >/dev/null", "bsdtar", 0},
};

// The reader's view of an archive, in the same shape as a snapshot of an extracted tree.
std::map<std::string, Node> read_with_reader(const Archive& archive, std::size_t chunk) {
  std::map<std::string, Node> out;
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    const auto& e = archive.entries()[i];
    std::string name = e.name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == ".") continue;
    auto r = read_entry(archive, i, chunk);
    EXPECT_FALSE(r.error) << e.name << ": " << r.error.value_or("");
    unsigned perm = e.unix_mode ? (*e.unix_mode & 07777) : 0644;
    if (e.is_directory) {
      out[name] = Node{Node::kDir, {}, e.unix_mode ? perm : 0755};
    } else if (e.unix_mode && (*e.unix_mode & 0170000) == 0120000) {
      out[name] = Node{Node::kLink, r.data, 0777};
    } else {
      out[name] = Node{Node::kFile, r.data, perm};
    }
  }
  return out;
}

class ArchiverTest : public ::testing::TestWithParam<ArchiverCase> {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }  // extracted modes are the recorded ones
  void TearDown() override { ::umask(old_umask_); }
  mode_t old_umask_ = 0;
};

TEST_P(ArchiverTest, MatchesReferenceExtractor) {
  const ArchiverCase& c = GetParam();
  for (const char* tool : {c.tool, c.reference}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  make_tree(src, std::string(c.tool) == "zip");
  ASSERT_EQ(run("cd " + quote(src) + " && " + c.command), 0) << c.command;
  const fs::path zip = tmp.path() / "out.zip";

  const fs::path ref = tmp.path() / "ref";
  fs::create_directories(ref);
  std::string extract = std::string(c.reference) == "unzip"
                            ? "unzip -q -o " + quote(zip) + " -d " + quote(ref)
                            : "bsdtar -xf " + quote(zip) + " -C " + quote(ref);
  ASSERT_EQ(run(extract), 0) << extract;
  auto expected = snapshot(ref);

  auto archive = Archive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  // Archivers store small or incompressible files; the compressible ones show the method.
  for (const auto& e : archive->entries()) {
    if (e.name == "text.txt" || e.name == "big/mixed.bin") {
      EXPECT_EQ(e.method, c.method) << e.name;
    }
  }
  // Large reads, then odd small ones that split every codec's output at awkward places.
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4093}}) {
    auto got = read_with_reader(*archive, chunk);
    for (const auto& [path, node] : expected) {
      // Directories only implied by a file's path have no entry of their own.
      if (node.kind == Node::kDir && !got.contains(path)) continue;
      ASSERT_TRUE(got.contains(path)) << path << " missing from the reader's view";
      const Node& mine = got.at(path);
      EXPECT_EQ(mine.kind, node.kind) << path;
      EXPECT_TRUE(mine.content == node.content)
          << path << ": " << mine.content.size() << " bytes vs " << node.content.size();
      if (node.kind == Node::kFile) {
        EXPECT_EQ(mine.mode, node.mode) << path;
      }
    }
    for (const auto& [path, node] : got) {
      EXPECT_TRUE(expected.contains(path)) << path << " only in the reader's view";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RealArchivers, ArchiverTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The properties the launcher relies on, stated directly for an Info-ZIP archive.
TEST(InfoZip, KeepsExecutableModeAndSymlinkTarget) {
  if (!have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir tmp;
  make_tree(tmp.path() / "src", true);
  ASSERT_EQ(run("cd " + quote(tmp.path() / "src") + " && zip -q -r -y ../out.zip ."), 0);
  auto archive = Archive::open(tmp.path() / "out.zip");
  ASSERT_TRUE(archive) << archive.error();
  bool saw_tool = false, saw_link = false, saw_dir = false;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const auto& e = archive->entries()[i];
    if (e.name == "tool.sh") {
      saw_tool = true;
      EXPECT_EQ(e.unix_mode, 0100755u);
    } else if (e.name == "link") {
      saw_link = true;
      EXPECT_EQ(e.unix_mode, 0120777u);
      auto target = archive->read_all(i, 4096);
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(*target, "text.txt");
    } else if (e.name == "emptydir/") {
      saw_dir = true;
      EXPECT_TRUE(e.is_directory);
    } else {
      EXPECT_FALSE(e.is_directory && e.name.back() != '/') << e.name;
    }
  }
  EXPECT_TRUE(saw_tool && saw_link && saw_dir);
}

// bsdtar reads Zstandard entries (method 93) but no archiver here writes them, so the entry is
// compressed by the zstd tool and the records are written by hand.
TEST(Zstandard, HandWrittenEntriesMatchBsdtar) {
  for (const char* tool : {"zstd", "bsdtar"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  make_tree(src, false);
  std::vector<RawEntry> entries;
  for (const char* name : {"empty.txt", "text.txt", "random.bin", "big/mixed.bin"}) {
    std::string content = read_file(src / name);
    const fs::path zst = tmp.path() / "tmp.zst";
    ASSERT_EQ(run("zstd -q -f -19 " + quote(src / name) + " -o " + quote(zst)), 0);
    RawEntry e;
    e.name = name;
    e.data = read_file(zst);
    e.method = 93;
    e.crc = crc32_of(content);
    e.uncompressed_size = content.size();
    entries.push_back(e);
  }
  const fs::path zip = tmp.path() / "zstd.zip";
  write_file(zip, build_zip(entries).bytes);
  const fs::path ref = tmp.path() / "ref";
  fs::create_directories(ref);
  ASSERT_EQ(run("bsdtar -xf " + quote(zip) + " -C " + quote(ref)), 0);

  auto archive = Archive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{777}}) {
      auto r = read_entry(*archive, i, chunk);
      ASSERT_FALSE(r.error) << *r.error;
      EXPECT_TRUE(r.data == read_file(ref / entries[i].name)) << entries[i].name;
    }
  }
}

// 7-Zip can write PPMd, which the reader does not decode: opening the entry must say so.
TEST(SevenZip, UnsupportedMethodIsNamedOnOpen) {
  if (!have_tool("7z")) GTEST_SKIP() << "7z is not installed";
  TempDir tmp;
  write_file(tmp.path() / "a.txt", std::string(10000, 'a'));
  ASSERT_EQ(run("cd " + quote(tmp.path()) + " && 7z a -tzip -mm=PPMd p.zip a.txt >/dev/null"), 0);
  auto archive = Archive::open(tmp.path() / "p.zip");
  ASSERT_TRUE(archive) << archive.error();
  auto reader = archive->open_entry(0);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "a.txt: unsupported compression method 98 (PPMd)");
}

}  // namespace
