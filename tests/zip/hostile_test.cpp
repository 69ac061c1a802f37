// Damaged and hostile archives: each must fail with a clear error, quickly, without yielding
// more than an entry declares and without allocating what a header merely claims.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace ziptest;
using quarnel::zip::Archive;

Archive open_bytes(const TempDir& tmp, const std::string& bytes, const char* name = "a.zip") {
  write_file(tmp.path() / name, bytes);
  auto archive = Archive::open(tmp.path() / name);
  EXPECT_TRUE(archive) << archive.error();
  if (!archive) std::abort();
  return std::move(*archive);
}

std::string open_error(const TempDir& tmp, const std::string& bytes) {
  write_file(tmp.path() / "bad.zip", bytes);
  auto archive = Archive::open(tmp.path() / "bad.zip");
  return archive ? std::string() : archive.error();
}

void patch32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void patch16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

TEST(Hostile, TextFileIsNotAnArchive) {
  TempDir tmp;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "this is only a text file, not an archive\n";
  EXPECT_EQ(open_error(tmp, text), "not a ZIP archive (no end of central directory record)");
  EXPECT_EQ(open_error(tmp, "PK"), "not a ZIP archive (file is too small)");
  auto missing = Archive::open(tmp.path() / "does-not-exist.zip");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

// Cutting the archive anywhere must give an error, never a crash or a partial directory.
TEST(Hostile, EveryTruncationIsRefused) {
  TempDir tmp;
  auto built = build_zip({stored("a.txt", "alpha\n"), stored("dir/b.txt", "bravo bravo\n")});
  for (std::size_t len = 0; len < built.bytes.size(); ++len) {
    EXPECT_FALSE(open_error(tmp, built.bytes.substr(0, len)).empty()) << "length " << len;
  }
}

// A byte flipped inside the compressed data of each method is caught by the codec or by the
// CRC, and the entry never yields more than it declares.
TEST(Hostile, CorruptStreamIsAnError) {
  if (!have_tool("7z")) GTEST_SKIP() << "7z is not installed";
  TempDir tmp;
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "entry line " + std::to_string(i * 31 % 977) + "\n";
  write_file(tmp.path() / "text.txt", content);
  for (const char* method : {"Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "XZ"}) {
    SCOPED_TRACE(method);
    const fs::path zip = tmp.path() / (std::string(method) + ".zip");
    ASSERT_EQ(run("cd " + quote(tmp.path()) + " && 7z a -tzip -mm=" + method + " " +
                  quote(zip) + " text.txt >/dev/null"),
              0);
    std::string bytes = read_file(zip);
    auto archive = Archive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    const auto& e = archive->entries().at(0);
    std::size_t local = e.local_header_offset;
    std::size_t data = local + 30 + static_cast<unsigned char>(bytes[local + 26]) +
                       static_cast<unsigned char>(bytes[local + 28]) +
                       256 * static_cast<unsigned char>(bytes[local + 29]);
    bytes[data + e.compressed_size / 2] ^= 0x10;
    auto damaged = open_bytes(tmp, bytes, "damaged.zip");
    auto r = read_entry(damaged, 0, 65536);
    ASSERT_TRUE(r.error) << "corruption went unnoticed";
    EXPECT_TRUE(r.error->starts_with("text.txt: ")) << *r.error;
    EXPECT_LE(r.data.size(), content.size());
    if (std::string(method) == "Copy") {
      EXPECT_NE(r.error->find("CRC mismatch"), std::string::npos) << *r.error;
    }
  }
}

TEST(Hostile, EncryptedEntryIsRefusedOnOpen) {
  if (!have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir tmp;
  write_file(tmp.path() / "secret.txt", "the secret\n");
  write_file(tmp.path() / "plain.txt", "not secret\n");
  ASSERT_EQ(run("cd " + quote(tmp.path()) + " && zip -q -P pass enc.zip secret.txt && zip -q "
                "enc.zip plain.txt"),
            0);
  auto archive = Archive::open(tmp.path() / "enc.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 2u);
  EXPECT_TRUE(archive->entries()[0].encrypted);
  auto reader = archive->open_entry(0);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "secret.txt: entry is encrypted");
  auto plain = read_entry(*archive, 1, 100);
  EXPECT_FALSE(plain.error);
  EXPECT_EQ(plain.data, "not secret\n");
}

// Declared counts and sizes far beyond what the file holds.
TEST(Hostile, HugeDeclaredCountsAreRefused) {
  TempDir tmp;
  auto built = build_zip({stored("a.txt", "alpha\n")});

  std::string count = built.bytes;
  patch16(count, built.eocd_offset + 8, 0xffff);
  patch16(count, built.eocd_offset + 10, 0xffff);
  EXPECT_EQ(open_error(tmp, count),
            "central directory holds 1 entries but the end record declares 65535");

  std::string size = built.bytes;
  patch32(size, built.eocd_offset + 12, 0xfffffff0);
  EXPECT_NE(open_error(tmp, size).find("central directory size 4294967280 exceeds"),
            std::string::npos);

  // A ZIP64 end record claiming 2^64-1 entries in a directory of 2^63 bytes.
  std::string z64 = built.bytes.substr(0, built.eocd_offset);
  std::size_t record = z64.size();
  auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) z64 += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(0x06064b50, 4);
  put(44, 8);
  put(45, 2);
  put(45, 2);
  put(0, 4);
  put(0, 4);
  put(~0ull, 8);
  put(~0ull, 8);
  put(1ull << 63, 8);
  put(built.cd_offset, 8);
  put(0x07064b50, 4);
  put(0, 4);
  put(record, 8);
  put(1, 4);
  z64 += built.bytes.substr(built.eocd_offset);
  // As real ZIP64 writers do, the classic fields are saturated, so they offer no way around.
  std::size_t eocd = z64.size() - 22;
  patch16(z64, eocd + 8, 0xffff);
  patch16(z64, eocd + 10, 0xffff);
  patch32(z64, eocd + 12, 0xffffffff);
  patch32(z64, eocd + 16, 0xffffffff);
  EXPECT_NE(open_error(tmp, z64).find("exceeds the archive"), std::string::npos);

  // Same, with a plausible directory size: the count must still match what is there.
  std::string z64b = z64;
  patch32(z64b, record + 40, static_cast<std::uint32_t>(built.eocd_offset - built.cd_offset));
  patch32(z64b, record + 44, 0);
  EXPECT_EQ(open_error(tmp, z64b),
            "central directory holds 1 entries but the end record declares 18446744073709551615");
}

TEST(Hostile, DeclaredSizesBindTheOutput) {
  TempDir tmp;
  // Deflate data of "hello hello hello\n" made by zlib is not needed: a stored block inside a
  // raw Deflate stream is written by hand (final, stored, LEN=18).
  std::string content = "hello hello hello\n";
  std::string deflated = std::string("\x01\x12\x00\xed\xff", 5) + content;

  RawEntry longer;  // inflates to more than declared
  longer.name = "longer";
  longer.method = 8;
  longer.data = deflated;
  longer.crc = crc32_of(content.substr(0, 5));
  longer.uncompressed_size = 5;

  RawEntry shorter;  // declares 4 GiB - 16 but holds 18 bytes
  shorter.name = "shorter";
  shorter.method = 8;
  shorter.data = deflated;
  shorter.crc = crc32_of(content);
  shorter.uncompressed_size = 0xfffffff0;

  auto archive = open_bytes(tmp, build_zip({longer, shorter}).bytes);
  auto a = read_entry(archive, 0, 3);
  EXPECT_EQ(a.data, "hello");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, "longer: data is longer than its declared size");

  auto b = read_entry(archive, 1, 1 << 20);
  EXPECT_EQ(b.data, content);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(*b.error, "shorter: data is shorter than its declared size (18 of 4294967280 bytes)");

  // read_all refuses before allocating the declared size.
  auto all = archive.read_all(1, 1 << 20);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "shorter: entry is larger than 1048576 bytes (4294967280 declared)");
}

TEST(Hostile, OffsetsThatOverlapOrPointAwayAreRefused) {
  TempDir tmp;
  auto built = build_zip({stored("a.txt", "alpha\n"), stored("b.txt", "bravo\n")});

  // Two entries sharing one local record: the classic way to multiply output.
  std::string overlap = built.bytes;
  patch32(overlap, built.central_offsets[1] + 42, 0);
  EXPECT_EQ(open_error(tmp, overlap), "entries 0 and 1 overlap");

  // Central directory offset pointing at the end record itself, or past the end.
  for (std::uint32_t bad : {static_cast<std::uint32_t>(built.eocd_offset), 0x7fffffffu}) {
    std::string s = built.bytes;
    patch32(s, built.eocd_offset + 16, bad);
    EXPECT_FALSE(open_error(tmp, s).empty()) << bad;
  }

  // Local header offset pointing into the central directory: the entry cannot be opened.
  std::string into_cd = built.bytes;
  patch32(into_cd, built.central_offsets[1] + 42, static_cast<std::uint32_t>(built.cd_offset));
  auto archive = open_bytes(tmp, into_cd);
  auto r = archive.open_entry(1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("b.txt: ")) << r.error();

  // A local header whose extra length pushes the data into the central directory.
  std::string long_extra = built.bytes;
  patch16(long_extra, built.local_offsets[1] + 28, 0xffff);
  auto archive2 = open_bytes(tmp, long_extra, "b.zip");
  auto r2 = archive2.open_entry(1);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "b.txt: entry data runs into the central directory");

  // A local header that is not one.
  std::string bad_sig = built.bytes;
  bad_sig[built.local_offsets[0]] = 'X';
  auto archive3 = open_bytes(tmp, bad_sig, "c.zip");
  auto r3 = archive3.open_entry(0);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "a.txt: no local header at offset 0");
}

TEST(Hostile, UnknownMethodIsNamed) {
  TempDir tmp;
  RawEntry e = stored("weird.bin", "data");
  e.method = 200;
  auto archive = open_bytes(tmp, build_zip({e}).bytes);
  auto r = archive.open_entry(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "weird.bin: unsupported compression method 200 (unknown)");
  auto out_of_range = archive.open_entry(1);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error(), "entry index 1 out of range (1 entries)");
}

}  // namespace
