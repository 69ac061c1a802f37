// The walk, the keys, the digests and the 50-file bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include "sync/inventory.hpp"
#include "disk_support.hpp"
#include "support/posix_only.hpp"
#include "sys/io.hpp"

namespace {

using namespace disktest;
using quarnel::FileMap;
using quarnel::hash_file;
using quarnel::read_local_files;

// The MD5 of zero bytes. An empty file must still get this digest, both from hash_file and through
// read_local_files.
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Both expected digests are literals, so this test does not rely on md5_hex, the helper that other
// tests here compare with.
TEST(HashFile, KnownDigests) {
  TempDir t;
  write_file(t / "empty", "");
  write_file(t / "abc", "abc");
  EXPECT_EQ(hash_file(t / "empty").value(), kEmptyMd5);
  EXPECT_EQ(hash_file(t / "abc").value(), "900150983cd24fb0d6963f7d28e17f72");
}

// 3 * 1024 * 1024 + 12345 is 3158073 bytes: twelve blocks of 256 KiB and a tail of 12345 bytes.
TEST(HashFile, StreamsFilesLargerThanOneBlockLikeMd5sum) {
  TempDir t;
  // Several blocks plus an odd tail.
  std::string data = random_bytes(3 * 1024 * 1024 + 12345, 7);
  write_file(t / "big.bin", data);
  EXPECT_EQ(hash_file(t / "big.bin").value(), md5_hex(data));
  // A second opinion from outside the program, skipped where the tool is absent. md5sum prints 32
  // hex digits and then the file name, so only the first 32 characters are compared.
  if (have_tool("md5sum")) {
    EXPECT_EQ(capture("md5sum " + quote(t / "big.bin")).substr(0, 32), md5_hex(data));
  }
}

// Reading stops at the size stat'd when the file was opened; sizes at and
// around the read block's edges end where they should.
TEST(DigestFile, SizesAroundTheReadBlock) {
  TempDir t;
  // A local number, not taken from the reader: if the reader's block size changes, this must
  // change too or the edges are no longer tested.
  constexpr std::size_t kBlock = 256 * 1024;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock}) {
    SCOPED_TRACE(size);
    // The seeds come out as 0, 1, 49, 50, 51 and 3, a different one for each size.
    const std::string data = random_bytes(size, static_cast<std::uint32_t>(size % 97));
    write_file(t / "f", data);
    auto d = quarnel::digest_file(t / "f");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->hex, md5_hex(data));
    EXPECT_EQ(d->size, size);
    // Must hold before the next line dereferences it; a file that did not change while being read
    // has this value set.
    ASSERT_TRUE(d->steady);
    EXPECT_EQ(d->steady->size, size);
  }
}

// A file that grows after its size was taken is read to its new end, and its
// digest is not one to remember.
TEST(DigestFile, FileGrowingWhileReadIsReadToItsEnd) {
  TempDir t;
  // The replacement pread is a lambda without captures, as a plain function pointer needs, so what
  // it uses has to be static.
  static std::string grown_path;
  static int reads = 0;
  grown_path = (t / "f").string();
  // Statics outlive the test body, so the count is reset in case the test is repeated in one
  // process.
  reads = 0;
  const std::string head = random_bytes(1000, 3);
  const std::string tail = random_bytes(70000, 4);
  write_file(t / "f", head);
  // A copy of the whole table, taken before the hook goes in. The hook calls through its own
  // static copy, because going through syscalls() would make it call itself.
  const quarnel::sys::Syscalls saved = quarnel::sys::syscalls();
  static quarnel::sys::Syscalls real;
  real = saved;
  // The first read appends to the file before it reads.
  quarnel::sys::syscalls().pread = [](int fd, void* data, size_t size, off_t offset) -> ssize_t {
    // By the first read the size has been taken as 1000. The append uses the length and seed of
    // tail, so the file becomes head + tail, 71000 bytes.
    if (reads++ == 0) {
      std::ofstream out(grown_path, std::ios::binary | std::ios::app);
      const std::string more = random_bytes(70000, 4);
      out.write(more.data(), static_cast<std::streamsize>(more.size()));
      out.close();
      // A failed append becomes a failed read, so the test stops at the error instead of comparing
      // digests of the wrong contents.
      if (!out) return -1;
    }
    return real.pread(fd, data, size, offset);
  };
  auto d = quarnel::digest_file(t / "f");
  // Restored before the first assertion: ASSERT_TRUE returns from the test on failure and would
  // leave the hook in place for later tests.
  quarnel::sys::syscalls() = saved;
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->hex, md5_hex(head + tail));
  EXPECT_EQ(d->size, head.size() + tail.size());
  EXPECT_FALSE(d->steady);
}

TEST(HashFile, MissingFileIsTheIoError) {
  TempDir t;
  auto r = hash_file(t / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), testsupport::kMissingFileText);
}

TEST(ReadLocalFiles, KeysAreRelativeWithSlashes) {
  TempDir t;
  write_file(t / "a.txt", "a");
  write_file(t / "sub" / "b.bin", "bb");
  FileMap m = read_local_files(t.path());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a.txt").hash, md5_hex("a"));
  EXPECT_EQ(m.at("a.txt").size, 1u);
  EXPECT_EQ(m.at("sub/b.bin").size, 2u);
  // Same result with a trailing separator on the directory.
  FileMap m2 = read_local_files(t.path().string() + "/");
  EXPECT_EQ(m2.size(), 2u);
  EXPECT_TRUE(m2.contains("sub/b.bin"));
}

TEST(ReadLocalFiles, EmptyFileHasSizeZeroAndTheEmptyDigest) {
  TempDir t;
  write_file(t / "empty.dat", "");
  FileMap m = read_local_files(t.path());
  ASSERT_TRUE(m.contains("empty.dat"));
  EXPECT_EQ(m.at("empty.dat").size, 0u);
  EXPECT_EQ(m.at("empty.dat").hash, kEmptyMd5);
}

TEST(ReadLocalFiles, LinksAreNeitherListedNorFollowed) {
  SKIP_ON_WINDOWS("the launcher makes no links there");
  TempDir t;
  fs::path dir = t / "install";
  write_file(dir / "real.txt", "real");
  write_file(t / "elsewhere" / "hidden.txt", "hidden");
  write_file(t / "outside.txt", "outside");
  // Four kinds of link: to a listed file, to a file outside, to a directory outside and to
  // nothing. The size check of 1 also rules out a key such as link-to-dir/hidden.txt.
  fs::create_symlink("real.txt", dir / "link-to-file");
  fs::create_symlink(t / "outside.txt", dir / "link-to-outside");
  fs::create_symlink(t / "elsewhere", dir / "link-to-dir");
  fs::create_symlink("missing", dir / "dangling");
  FileMap m = read_local_files(dir);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("real.txt"));
}

TEST(ReadLocalFiles, NonUtf8NameGetsReplacementCharacters) {
  SKIP_ON_WINDOWS("names are UTF-16 there, never bytes that are not text");
  TempDir t;
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes its own U+FFFD, giving two in the
  // key.
  write_file(t / "bad\xff\xfe.txt", "x");
  write_file(t / "caf\xc3\xa9.txt", "y");  // valid UTF-8 stays as it is
  FileMap m = read_local_files(t.path());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.contains("bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"));
  EXPECT_TRUE(m.contains("caf\xc3\xa9.txt"));
}

// On POSIX this is one file whose name contains a backslash; on Windows the backslash separates a
// directory from a file. The key is the same either way.
TEST(ReadLocalFiles, BackslashesInNamesBecomeSlashes) {
  TempDir t;
  write_file(t / "dir\\name.txt", "x");
  FileMap m = read_local_files(t.path());
  EXPECT_TRUE(m.contains("dir/name.txt"));
}

TEST(Utf8Lossy, MaximalSubpartsAreReplacedOnce) {
  using quarnel::utf8_lossy;
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  // The three bytes are a valid start of one sequence, so they give one replacement. The literal
  // is split because "\x98b" would be read as a single hex escape.
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98" "b"), "a" + R + "b");       // truncated 4-byte sequence
  // After 0xED only 0x80 to 0x9F may follow, so 0xA0 does not continue it and each of the three
  // bytes is replaced alone.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), R + R + R);                 // surrogate
  // 0xC0 can never start a sequence and 0xAF is then a stray continuation byte, hence two.
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), R + R);                         // overlong
  EXPECT_EQ(utf8_lossy("\xE2\x82"), R);                             // truncated 3-byte
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");   // valid emoji
}

TEST(ReadLocalFiles, TwoHundredFilesNeverMoreThanFiftyInFlight) {
  TempDir t;
  for (int i = 0; i < 200; ++i) {
    // Size and seed both depend on i, so a digest stored under another file's key would show up
    // below.
    write_file(t / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
               random_bytes(16 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
  }
  // Clears the peak that earlier reads in this process may have left.
  quarnel::inventory_probe::reset_peak_in_flight();
  FileMap m = read_local_files(t.path());
  std::size_t peak = quarnel::inventory_probe::peak_in_flight();
  EXPECT_EQ(m.size(), 200u);
  // A probe that counted nothing would report 0 and pass the upper bound unnoticed.
  EXPECT_GE(peak, 1u);
  EXPECT_LE(peak, quarnel::kMaxFilesInFlight);
  // Pins the limit itself, since the check above would still pass if the constant were raised.
  EXPECT_EQ(quarnel::kMaxFilesInFlight, 50u);
  for (int i = 0; i < 200; ++i) {
    std::string key = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    ASSERT_TRUE(m.contains(key)) << key;
    EXPECT_EQ(m.at(key).hash,
              md5_hex(random_bytes(16 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i))));
  }
}

TEST(ReadLocalFiles, LargeAndSmallFilesTogether) {
  // Large files are dispatched first; every digest must still land under its own key.
  TempDir t;
  std::string big = random_bytes(9 * 1024 * 1024, 1), bigger = random_bytes(11 * 1024 * 1024, 2);
  write_file(t / "z" / "big", big);
  write_file(t / "a" / "bigger", bigger);
  for (int i = 0; i < 30; ++i) write_file(t / ("s" + std::to_string(i)), std::to_string(i));
  FileMap m = read_local_files(t.path());
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(m.at("z/big").hash, md5_hex(big));
  EXPECT_EQ(m.at("a/bigger").hash, md5_hex(bigger));
  EXPECT_EQ(m.at("a/bigger").size, bigger.size());
  EXPECT_EQ(m.at("s17").hash, md5_hex("17"));
}

TEST(ReadLocalFiles, MissingDirectoryIsEmpty) {
  TempDir t;
  EXPECT_TRUE(read_local_files(t / "does-not-exist").empty());
}

TEST(ReadLocalFiles, UnreadableFileAndDirectoryAreLeftOut) {
  SKIP_ON_WINDOWS("taking every permission away does not stop reads there");
  if (running_as_root()) GTEST_SKIP() << "running as root: permissions do not stop reads";
  TempDir t;
  write_file(t / "ok.txt", "ok");
  write_file(t / "secret.txt", "s");
  // The file inside has normal permissions; it is left out because its directory cannot be
  // entered.
  write_file(t / "locked" / "inner.txt", "i");
  write_file(t / "later" / "after.txt", "after");
  fs::permissions(t / "secret.txt", fs::perms::none);
  fs::permissions(t / "locked", fs::perms::none);
  FileMap m = read_local_files(t.path());
  // Access is given back before the checks, so the directory can be emptied again when the test
  // ends.
  fs::permissions(t / "locked", fs::perms::owner_all);
  EXPECT_TRUE(m.contains("ok.txt"));
  EXPECT_TRUE(m.contains("later/after.txt"));  // the walk goes on after the error
  EXPECT_FALSE(m.contains("secret.txt"));
  EXPECT_FALSE(m.contains("locked/inner.txt"));
}

TEST(WalkRegularFiles, VisitsRegularFilesOnly) {
  TempDir t;
  write_file(t / "a", "1");
  write_file(t / "d" / "e" / "b", "2");
  // A directory without files must not lead to a call of the visitor.
  fs::create_directories(t / "empty");
#ifndef _WIN32  // no links or FIFOs to skip there
  fs::create_symlink("a", t / "l");
  // Opening a FIFO for reading normally blocks until a writer appears, so a walk that handed it on
  // could hang whoever reads the files.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
#endif
  std::vector<std::string> seen;
  quarnel::walk_regular_files(t.path(), [&](const fs::path& p) {
    seen.push_back(quarnel::relative_key(t.path(), p));
  });
  // Directory iteration has no specified order, so the keys are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "d/e/b"}));
}

}  // namespace
