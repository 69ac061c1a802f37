// What a copy of an archive that holds only some of its bytes needs from the reader: where the
// central directory lies, found from the archive's last bytes alone, and the bytes each entry
// occupies. Archives come from real archivers; zipinfo's reading of them is the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace ziptest;
using quarnel::zip::Archive;
using quarnel::zip::DirectoryPlace;
using quarnel::zip::entry_extents;
using quarnel::zip::Extent;
using quarnel::zip::find_directory;
using quarnel::zip::kEndRecordsMaxSize;

// The archive's last bytes, as a ranged update fetches them first.
quarnel::zip::Result<DirectoryPlace> find_in_tail(std::string_view archive) {
  std::size_t n = std::min<std::size_t>(archive.size(), kEndRecordsMaxSize);
  return find_directory(archive.substr(archive.size() - n), archive.size() - n);
}

std::optional<DirectoryPlace> zipinfo_directory(const fs::path& zip) {
  static const std::regex kSays(
      R"(central directory is (\d+) \([0-9A-Fa-f]+h\) bytes long,\s+and its \(expected\) offset in bytes from the beginning of the zipfile\s+is (\d+))");
  std::string out = capture("zipinfo -v " + quote(zip) + " 2>/dev/null");
  std::smatch m;
  if (!std::regex_search(out, m, kSays)) return std::nullopt;
  return DirectoryPlace{std::stoull(m[2].str()), std::stoull(m[1].str())};
}

// Larger than the end records' window, so the tail starts well inside the archive.
void make_tree(const fs::path& root) {
  write_file(root / "random.bin", random_bytes(100 * 1024, 7));
  write_file(root / "empty.txt", "");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the release notes\n";
  write_file(root / "docs" / "notes.txt", text);
  fs::create_directories(root / "emptydir");
}

struct ArchiverCase {
  const char* name;
  const char* tool;
  const char* command;  // run inside the tree; writes ../out.zip
};

void PrintTo(const ArchiverCase& c, std::ostream* os) { *os << c.name; }

const ArchiverCase kArchivers[] = {
    {"InfoZip", "zip", "zip -q -r -X ../out.zip ."},
    {"InfoZipWithComment", "zip", "printf 'release 7\\nbuilt today\\n' | zip -q -r -X -z ../out.zip ."},
    // Saturated classic fields: only the ZIP64 end record tells where the directory is.
    {"InfoZipForcedZip64", "zip", "zip -q -r -X -fz ../out.zip ."},
    // A ZIP64 end record beside classic fields that hold real values.
    {"InfoZipFromStdin", "zip", "cat random.bin docs/notes.txt | zip -q ../out.zip -"},
    // Not seekable: data descriptors after each entry's data.
    {"InfoZipToPipe", "zip", "zip -q -r -X - . | cat > ../out.zip"},
    {"SevenZip", "7z", "7z a -tzip ../out.zip . >/dev/null"},
};

class PartialCopy : public ::testing::TestWithParam<ArchiverCase> {
 protected:
  void SetUp() override {
    for (const char* tool : {GetParam().tool, "zipinfo"}) {
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    make_tree(tmp_.path() / "src");
    ASSERT_EQ(run("cd " + quote(tmp_.path() / "src") + " && " + GetParam().command), 0);
    bytes_ = read_file(zip());
    ASSERT_GT(bytes_.size(), kEndRecordsMaxSize);
  }
  fs::path zip() const { return tmp_.path() / "out.zip"; }

  TempDir tmp_;
  std::string bytes_;
};

TEST_P(PartialCopy, FindsTheDirectoryZipinfoReadsFromTheTailAlone) {
  auto expected = zipinfo_directory(zip());
  ASSERT_TRUE(expected) << "zipinfo named no central directory";
  auto found = find_in_tail(bytes_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, *expected);
}

// Every entry can be read from a copy that holds only its extent, the central directory and the
// end records; the extents tile the data without gap or overlap.
TEST_P(PartialCopy, AnEntrysExtentIsAllItNeeds) {
  auto archive = Archive::open(zip());
  ASSERT_TRUE(archive) << archive.error();
  auto dir = find_in_tail(bytes_);
  ASSERT_TRUE(dir) << dir.error();
  auto extents = entry_extents(*archive, dir->offset);
  ASSERT_TRUE(extents) << extents.error();
  const auto& entries = archive->entries();
  ASSERT_EQ(extents->size(), entries.size());

  std::vector<Extent> sorted = *extents;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.start < b.start; });
  EXPECT_EQ(sorted.front().start, 0u);
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) EXPECT_EQ(sorted[i].end, sorted[i + 1].start);
  EXPECT_EQ(sorted.back().end, dir->offset);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    const Extent& x = (*extents)[i];
    EXPECT_EQ(x.start, entries[i].local_header_offset);
    std::string sparse(bytes_.size(), '\0');
    sparse.replace(x.start, x.end - x.start, bytes_, x.start, x.end - x.start);
    sparse.replace(dir->offset, std::string::npos, bytes_, dir->offset);
    write_file(tmp_.path() / "sparse.zip", sparse);
    auto copy = Archive::open(tmp_.path() / "sparse.zip");
    ASSERT_TRUE(copy) << copy.error();
    auto got = read_entry(*copy, i, 4096);
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.data, read_entry(*archive, i, 4096).data);
  }
}

INSTANTIATE_TEST_SUITE_P(Archivers, PartialCopy, ::testing::ValuesIn(kArchivers),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, static_cast<std::uint16_t>(v & 0xffff));
  put16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& s, std::size_t at, std::uint64_t v) {
  put32(s, at, static_cast<std::uint32_t>(v));
  put32(s, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// Damaged or inconsistent end records, written into archives Info-ZIP made: a classic one and
// a forced ZIP64 one (whose classic fields are saturated), both without a comment, so the end
// record is the last 22 bytes, the ZIP64 locator the 20 before it and the ZIP64 record the 56
// before that.
TEST(FindDirectory, DamagedEndRecords) {
  if (!have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir tmp;
  make_tree(tmp.path() / "src");
  ASSERT_EQ(run("cd " + quote(tmp.path() / "src") + " && zip -q -r -X ../classic.zip . && zip -q -r -X -fz ../zip64.zip ."), 0);
  const std::string classic = read_file(tmp.path() / "classic.zip");
  const std::string zip64 = read_file(tmp.path() / "zip64.zip");
  auto classic_dir = find_in_tail(classic);
  auto zip64_dir = find_in_tail(zip64);
  ASSERT_TRUE(classic_dir) << classic_dir.error();
  ASSERT_TRUE(zip64_dir) << zip64_dir.error();

  const std::size_t end = classic.size() - 22;
  const std::size_t end64 = zip64.size() - 22;
  const std::size_t locator = end64 - 20;
  const std::size_t record = locator - 56;
  struct Case {
    const char* what;
    bool zip64;
    std::function<void(std::string&)> damage;
    bool found;  // the original directory is still found
  };
  const std::vector<Case> cases = {
      {"end record signature", false, [&](std::string& s) { s[end + 3] = 0x07; }, false},
      {"comment longer than what follows", false, [&](std::string& s) { put16(s, end + 20, 1); }, false},
      {"directory offset past the end record", false, [&](std::string& s) { put32(s, end + 16, end + 1); }, false},
      {"directory running into the end record", false,
       [&](std::string& s) { put32(s, end + 12, static_cast<std::uint32_t>(end - classic_dir->offset + 1)); }, false},
      {"directory offset far out of the archive", false, [&](std::string& s) { put32(s, end + 16, 0xfffffff0u); }, false},
      {"another disk", false, [&](std::string& s) { put16(s, end + 4, 1); }, false},
      // A comment holding a signature whose own comment length runs to the end: a bogus end
      // record nearer the end than the real one, passed over.
      {"end record signature inside the comment", false,
       [&](std::string& s) {
         std::string fake(40, 'x');
         put32(fake, 0, 0x06054b50);
         put32(fake, 4, 0);
         put32(fake, 16, 0x7fffffff);
         put16(fake, 20, static_cast<std::uint16_t>(fake.size() - 22));
         put16(s, end + 20, static_cast<std::uint16_t>(fake.size()));
         s += fake;
       },
       true},
      {"ZIP64 locator missing while fields are saturated", true, [&](std::string& s) { s[locator] = 'X'; }, false},
      {"ZIP64 locator naming a record before the tail", true, [&](std::string& s) { put64(s, locator + 8, 0); }, false},
      {"ZIP64 locator naming a record overlapping it", true, [&](std::string& s) { put64(s, locator + 8, record + 1); },
       false},
      {"ZIP64 locator naming a record past the archive", true,
       [&](std::string& s) { put64(s, locator + 8, std::uint64_t{1} << 62); }, false},
      {"ZIP64 record signature", true, [&](std::string& s) { s[record] = 'X'; }, false},
      {"ZIP64 directory offset past its record", true, [&](std::string& s) { put64(s, record + 48, record + 1); },
       false},
      {"ZIP64 directory size running into its record", true,
       [&](std::string& s) { put64(s, record + 40, record - zip64_dir->offset + 1); }, false},
      {"ZIP64 directory offset near the top of the range", true,
       [&](std::string& s) { put64(s, record + 48, ~std::uint64_t{0} - 4); }, false},
      {"ZIP64 record on another disk", true, [&](std::string& s) { put32(s, record + 16, 1); }, false},
      {"ZIP64 locator counting two disks", true, [&](std::string& s) { put32(s, locator + 16, 2); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = c.zip64 ? zip64 : classic;
    c.damage(damaged);
    auto found = find_in_tail(damaged);
    if (c.found) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, c.zip64 ? *zip64_dir : *classic_dir);
    } else {
      EXPECT_FALSE(found) << "found offset " << found->offset << " size " << found->size;
    }
  }
}

// A ZIP64 record beside classic fields that hold real values wins when it is sound; when it is
// damaged the classic fields still serve, as in the reader.
TEST(FindDirectory, DamagedZip64RecordFallsBackToRealClassicFields) {
  if (!have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir tmp;
  write_file(tmp.path() / "data.bin", random_bytes(80 * 1024, 3));
  ASSERT_EQ(run("cd " + quote(tmp.path()) + " && zip -q in.zip - < data.bin"), 0);
  std::string bytes = read_file(tmp.path() / "in.zip");
  auto sound = find_in_tail(bytes);
  ASSERT_TRUE(sound) << sound.error();
  const std::size_t record = bytes.size() - 22 - 20 - 56;
  ASSERT_EQ(bytes.substr(record, 4), std::string("PK\x06\x06", 4)) << "Info-ZIP wrote no ZIP64 record";
  bytes[record] = 'X';
  auto classic = find_in_tail(bytes);
  ASSERT_TRUE(classic) << classic.error();
  EXPECT_EQ(*classic, *sound);
}

TEST(FindDirectory, TailsTooShortOrEmptyOfRecords) {
  std::string tiny = build_zip({}).bytes;  // an empty archive: just the 22-byte end record
  ASSERT_EQ(tiny.size(), 22u);
  auto empty = find_directory(std::string_view(tiny), 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (DirectoryPlace{0, 0}));
  EXPECT_FALSE(find_directory(std::string_view(tiny).substr(1), 1));
  EXPECT_FALSE(find_directory(std::string_view(), 0));
  EXPECT_FALSE(find_directory(std::string_view(std::string(1000, 'z')), 5000));
}

// Entries listed in the central directory in another order than their data: each extent still
// runs to the next entry in the file, and a directory offset at or before an entry's header is
// refused.
TEST(EntryExtents, FollowFileOrderAndRefuseHeadersPastTheDirectory) {
  Built b = build_zip({stored("a", "first"), stored("bb", "second one"), stored("ccc", "third entry")});
  // Swap the central records of the first and last entries.
  const std::size_t r0 = b.central_offsets[0], r1 = b.central_offsets[1], r2 = b.central_offsets[2];
  const std::string first = b.bytes.substr(r0, r1 - r0), middle = b.bytes.substr(r1, r2 - r1),
                    last = b.bytes.substr(r2, b.eocd_offset - r2);
  b.bytes.replace(r0, b.eocd_offset - r0, last + middle + first);
  TempDir tmp;
  write_file(tmp.path() / "r.zip", b.bytes);
  auto archive = Archive::open(tmp.path() / "r.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries()[0].name, "ccc");

  const std::uint64_t a = b.local_offsets[0], bb = b.local_offsets[1], ccc = b.local_offsets[2];
  auto extents = entry_extents(*archive, b.cd_offset);
  ASSERT_TRUE(extents) << extents.error();
  EXPECT_EQ(*extents, (std::vector<Extent>{{ccc, b.cd_offset}, {bb, ccc}, {a, bb}}));

  EXPECT_FALSE(entry_extents(*archive, ccc));  // the last header at the directory
  EXPECT_FALSE(entry_extents(*archive, bb));
  auto shorter = entry_extents(*archive, ccc + 1);
  ASSERT_TRUE(shorter) << shorter.error();
  EXPECT_EQ(shorter->front(), (Extent{ccc, ccc + 1}));
}

}  // namespace
