// Container details on hand-written archives: where the directory is found, how names and modes
// are reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace ziptest;
using quarnel::zip::Archive;

struct LayoutCase {
  const char* name;
  std::string before;  // bytes prepended, offsets left unadjusted (as self-extractors do)
  std::string comment;
  std::string after;  // bytes appended after the end record
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, EntriesReadAtTheirRealOffsets) {
  const LayoutCase& c = GetParam();
  TempDir tmp;
  auto built = build_zip({stored("a.txt", "alpha\n"), stored("b/c.txt", std::string(5000, 'c'))},
                         c.comment);
  write_file(tmp.path() / "x.zip", c.before + built.bytes + c.after);
  auto archive = Archive::open(tmp.path() / "x.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 2u);
  EXPECT_EQ(archive->entries()[1].local_header_offset,
            c.before.size() + built.local_offsets[1]);
  EXPECT_EQ(read_entry(*archive, 0, 10).data, "alpha\n");
  auto r = read_entry(*archive, 1, 1000);
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data, std::string(5000, 'c'));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Layout,
    ::testing::Values(
        LayoutCase{"Plain", "", "", ""},
        LayoutCase{"SelfExtractorStub", std::string(4096, '\x7f') + "ELF stub", "", ""},
        LayoutCase{"Comment", "", "made by hand", ""},
        // A comment holding an end-record signature must not be mistaken for the record.
        LayoutCase{"CommentWithFakeEndRecord", "", std::string("PK\x05\x06", 4) + "junk", ""},
        LayoutCase{"MaxComment", "", std::string(65535, 'z'), ""},
        LayoutCase{"TrailingPadding", "", "", std::string(512, '\0')},
        LayoutCase{"PaddingBothSides", std::string(1000, ' '), "c", std::string(100, '\0')}),
    [](const auto& p) { return std::string(p.param.name); });

// An entry's data starts after its local header's own extra field, which the
// central directory does not give: short, long or none, beside small and
// large data, every entry reads whole.
TEST(LocalHeaders, ExtraFieldsOfEverySize) {
  TempDir tmp;
  std::vector<RawEntry> entries;
  std::vector<std::string> contents;
  int n = 0;
  for (std::size_t extra : {0u, 4u, 64u, 65u, 300u, 9000u}) {
    for (std::size_t size : {0u, 1u, 5000u, 70000u}) {
      std::string content(size, '\0');
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + n) % 26);
      RawEntry e = stored("f" + std::to_string(n++), content);
      e.local_extra = std::string(extra, '\x01');
      entries.push_back(e);
      contents.push_back(content);
    }
  }
  write_file(tmp.path() / "x.zip", build_zip(entries).bytes);
  auto archive = Archive::open(tmp.path() / "x.zip");
  ASSERT_TRUE(archive) << archive.error();
  for (std::size_t i = 0; i < contents.size(); ++i) {
    auto r = read_entry(*archive, i, 4096);
    EXPECT_FALSE(r.error) << entries[i].name << ": " << *r.error;
    EXPECT_EQ(r.data, contents[i]) << entries[i].name << ", local extra " << entries[i].local_extra.size();
  }
}

struct NameCase {
  const char* label;
  std::string raw;
  std::uint16_t flags;
  std::uint16_t made_by;
  std::uint32_t attributes;
  std::string utf8;
  bool directory;
  std::optional<std::uint32_t> mode;
};

TEST(Names, DecodingDirectoriesAndModes) {
  const std::vector<NameCase> cases = {
      {"ascii", "plain.txt", 0, 0x031e, 0100644u << 16, "plain.txt", false, 0100644u},
      {"cp437", "caf\x82 \x94\x9b.txt", 0, 0x0014, 0x20, "caf\xc3\xa9 \xc3\xb6\xc2\xa2.txt",
       false, std::nullopt},
      {"utf8 flag", "\xc3\xa9t\xc3\xa9.txt", 0x0800, 0x031e, 0100600u << 16,
       "\xc3\xa9t\xc3\xa9.txt", false, 0100600u},
      // Flagged UTF-8 but not valid UTF-8: decoded as CP437 rather than passed on broken.
      {"bad utf8 flag", "x\xff.txt", 0x0800, 0x031e, 0, "x\xc2\xa0.txt", false, std::nullopt},
      {"unix dir", "d/", 0, 0x031e, (040755u << 16) | 0x10, "d/", true, 040755u},
      {"backslash dir", "win\\dir\\", 0, 0x0014, 0x10, "win\\dir\\", true, std::nullopt},
      {"dos attribute dir", "legacy", 0, 0x0000, 0x10, "legacy", true, std::nullopt},
      {"unix exec", "run.sh", 0, 0x031e, 0100755u << 16, "run.sh", false, 0100755u},
      {"unix link", "ln", 0, 0x031e, 0120777u << 16, "ln", false, 0120777u},
      {"os x host", "mac", 0, 0x1314, 0100644u << 16, "mac", false, 0100644u},
      // Windows hosts keep only DOS attributes; high bits there are not a Unix mode.
      {"ntfs host", "ntfs.txt", 0, 0x0b14, 0x81a40020, "ntfs.txt", false, std::nullopt},
      {"unix without mode", "nomode", 0, 0x031e, 0x20, "nomode", false, std::nullopt},
  };
  std::vector<RawEntry> raw;
  for (const auto& c : cases) {
    RawEntry e = stored(c.raw, "");
    e.flags = c.flags;
    e.version_made_by = c.made_by;
    e.external_attributes = c.attributes;
    raw.push_back(e);
  }
  TempDir tmp;
  write_file(tmp.path() / "n.zip", build_zip(raw).bytes);
  auto archive = Archive::open(tmp.path() / "n.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& e = archive->entries()[i];
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(e.raw_name, cases[i].raw);
    EXPECT_EQ(e.name, cases[i].utf8);
    EXPECT_EQ(e.is_directory, cases[i].directory);
    EXPECT_EQ(e.unix_mode, cases[i].mode);
  }
}

// More than 65535 entries without ZIP64: the classic count wraps, the directory is the truth.
TEST(Names, WrappedClassicEntryCount) {
  std::vector<RawEntry> raw;
  for (int i = 0; i < 65537; ++i) raw.push_back(stored("f" + std::to_string(i), ""));
  TempDir tmp;
  write_file(tmp.path() / "many.zip", build_zip(raw).bytes);
  auto archive = Archive::open(tmp.path() / "many.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 65537u);
  EXPECT_EQ(archive->entries().back().name, "f65536");
}

}  // namespace
