// extract_zip / extract_archive with archives made at test time,
// hostile ones included, and `quarnelctl extract`.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>

#include "sync/install.hpp"
#include "sync/stat_cache.hpp"
#include "sys/md5.hpp"
#include "sys/io.hpp"
#include "disk_support.hpp"

namespace {

using namespace disktest;
using quarnel::extract_archive;
using quarnel::extract_zip;

// Skips the test when a tool the fixture needs is missing.
#define NEED_TOOL(name)                                                                   \
  do {                                                                                    \
    if (!have_tool(name)) GTEST_SKIP() << (name) << " is not installed (scripts/bootstrap installs it)"; \
  } while (0)

// Flattens a result into one string, so a single EXPECT_EQ covers both outcomes: a run that should
// succeed is compared with "<success>" and prints the real error text when it does not match.
std::string error_of(const quarnel::Result<void>& r) { return r ? std::string("<success>") : r.error().text; }

bool starts_with(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

// Runs unwanted names and odd but harmless ones through one archive. The run as a whole must
// succeed, so a bad name costs only its own entry, while names that stay inside after their dots
// are resolved are still written: "ok/../good.txt" lands as good.txt and "./sub/./inner.txt" as
// sub/inner.txt.
TEST(Extract, HostileNamesAreSkippedAndNothingLandsOutside) {
  TempDir t;
  // The destination lies three levels down so that a climbing name would still land inside the
  // temporary directory, where it can be seen: "../evil.txt" would become a/b/evil.txt, and
  // "a/../../x" would become a/b/x.
  fs::path dest = t / "a" / "b" / "dest";
  fs::path abs_target = t / "abs" / "x";
  python_zip(t / "evil.zip", {
                                 {"../evil.txt", "evil"},
                                 {abs_target.string(), "absolute"},
                                 {"a/../../x", "climb"},
                                 {"C:/drive.txt", "drive"},
                                 {"ok/../good.txt", "fine"},
                                 {"./sub/./inner.txt", "inner"},
                                 {"sub/..", "dir-ish file"},
                             });
  ASSERT_EQ(error_of(extract_zip(t / "evil.zip", dest)), "<success>");
  EXPECT_FALSE(fs::exists(t / "a" / "b" / "evil.txt"));
  EXPECT_FALSE(fs::exists(abs_target));
  EXPECT_FALSE(fs::exists(t / "a" / "b" / "x"));
  EXPECT_FALSE(fs::exists(dest / "C:"));
  EXPECT_EQ(read_file(dest / "good.txt"), "fine");
  EXPECT_EQ(read_file(dest / "sub" / "inner.txt"), "inner");
  // Walks the whole temporary directory, which also catches a stray file at a place the checks
  // above do not name. The archive itself is the one file allowed outside the destination.
  auto snap = snapshot(t.path());
  for (const auto& [rel, node] : snap) {
    if (node.kind == Node::kFile && rel != "evil.zip") {
      EXPECT_TRUE(rel.starts_with("a/b/dest/")) << rel << " written outside the destination";
    }
  }
}

// A link is judged by where its target leads from the link's own directory. From dest/sub,
// "../../outside" leaves the destination, while "../top.txt" is dest/top.txt and "." is dest/sub,
// both inside. The refused links are dropped without failing the run.
TEST(Extract, LinkClimbingOutIsSkippedLinkInsideIsKept) {
  TempDir t;
  fs::path dest = t / "dest";
  python_zip(t / "links.zip", {
                                  {"top.txt", "top"},
                                  {"sub/up", "../../outside", 0120777},
                                  {"sub/abs", "/etc/passwd", 0120777},
                                  {"sub/ok", "../top.txt", 0120777},
                                  {"sub/self", ".", 0120777},
                              });
  ASSERT_EQ(error_of(extract_zip(t / "links.zip", dest)), "<success>");
  // symlink_status looks at the link itself. A plain exists() follows it, and since t/outside does
  // not exist, a link that was wrongly made would look absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "sub" / "up")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "sub" / "abs")));
  ASSERT_TRUE(fs::is_symlink(dest / "sub" / "ok"));
  EXPECT_EQ(fs::read_symlink(dest / "sub" / "ok"), "../top.txt");
  EXPECT_EQ(read_file(dest / "sub" / "ok"), "top");
  EXPECT_TRUE(fs::is_symlink(dest / "sub" / "self"));
}

TEST(Extract, LinkChainsCannotCarryEntriesOutside) {
  // b -> "." is inside; a -> "b/.." is inside lexically but really names the
  // destination's parent. Neither a/escaped.txt nor anything else may land there.
  TempDir t;
  fs::path dest = t / "dest";
  python_zip(t / "chain.zip", {
                                  {"b", ".", 0120777},
                                  {"a", "b/..", 0120777},
                                  {"a/escaped.txt", "escaped"},
                                  {"b/through.txt", "through"},
                              });
  // Skipped entries do not count as errors here either: the run reports success although the link
  // "a" and the file below it must not reach the parent directory.
  ASSERT_EQ(error_of(extract_zip(t / "chain.zip", dest)), "<success>");
  EXPECT_FALSE(fs::exists(t / "escaped.txt"));
  EXPECT_FALSE(fs::exists(t / "through.txt"));
  EXPECT_FALSE(fs::is_symlink(dest / "a"));
  // The iterator does not follow directory links by default, so a kept "b", which points back at
  // its own directory, cannot send the walk round in circles.
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    if (!entry.is_symlink()) continue;
    // weakly_canonical follows the links that exist and accepts a missing tail, so a dangling link
    // is resolved and checked as well instead of raising an error.
    fs::path resolved = fs::weakly_canonical(entry.path());
    EXPECT_TRUE(resolved.string().starts_with(fs::canonical(dest).string()))
        << entry.path() << " -> " << resolved;
  }
}

TEST(Extract, LinkReplacesExistingFileAndLink) {
  NEED_TOOL("zip");
  TempDir t;
  fs::path src = t / "src";
  write_file(src / "Versions" / "A" / "lib.dylib", "library");
  fs::create_symlink("A", src / "Versions" / "Current");
  fs::create_symlink("Versions/Current/lib.dylib", src / "lib.dylib");
  // With -y zip stores links as links. Without it the targets' contents would be archived and the
  // test would have no link entries to extract.
  ASSERT_EQ(run("cd " + quote(src) + " && zip -q -r -y ../fw.zip ."), 0);

  fs::path dest = t / "dest";
  // Puts the opposite kind of obstacle in front of each link entry: a plain file where
  // Versions/Current goes, and a link with another target where lib.dylib goes.
  write_file(dest / "Versions" / "Current", "a plain file in the way");
  fs::create_directories(dest);
  // The target "elsewhere" does not exist, so this name is occupied only as seen by lstat; a check
  // that follows links would take the place for free.
  fs::create_symlink("elsewhere", dest / "lib.dylib");
  ASSERT_EQ(error_of(extract_zip(t / "fw.zip", dest)), "<success>");
  ASSERT_TRUE(fs::is_symlink(dest / "Versions" / "Current"));
  EXPECT_EQ(fs::read_symlink(dest / "Versions" / "Current"), "A");
  ASSERT_TRUE(fs::is_symlink(dest / "lib.dylib"));
  // The read passes through both links, lib.dylib to Versions/Current/lib.dylib and Current to A,
  // so it succeeds only if each of them was replaced with the right target.
  EXPECT_EQ(read_file(dest / "lib.dylib"), "library");
}

TEST(Extract, FileReplacesALinkInsteadOfWritingThroughIt) {
  TempDir t;
  fs::path dest = t / "dest";
  write_file(t / "victim.txt", "untouched");
  fs::create_directories(dest);
  // The target is an existing file, so opening data.txt for writing in the ordinary way would
  // follow the link and overwrite victim.txt.
  fs::create_symlink(t / "victim.txt", dest / "data.txt");
  python_zip(t / "f.zip", {{"data.txt", "new"}});
  ASSERT_EQ(error_of(extract_zip(t / "f.zip", dest)), "<success>");
  EXPECT_EQ(read_file(t / "victim.txt"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dest / "data.txt"));
  EXPECT_EQ(read_file(dest / "data.txt"), "new");
}

TEST(Extract, ModesOfFilesAndDirectories) {
  // A recorded file mode is applied whole whatever the umask; only modes the
  // archive leaves out and directories take the umask.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    TempDir t;
    fs::path dest = t / "dest";
    // The directory's recorded 0700 differs from what umask 022 gives (0755), which shows that the
    // recorded value is ignored. The entry dos.txt has mode 0, standing for an archive that
    // records none.
    python_zip(t / "m.zip", {
                                {"bin/", "", 040700},
                                {"bin/tool", "#!/bin/sh\n", 0100755},
                                {"private.txt", "p", 0100600},
                                {"shared.txt", "s", 0100666},
                                {"readonly.txt", "r", 0100444},
                                {"dos.txt", "d", 0},
                                {"suid", "s", 0104755},
                            });
    // The umask belongs to the whole process. It is set only around the extraction and put back
    // before any assertion can leave the test, or later tests would create files with the wrong
    // modes.
    mode_t old = ::umask(mask);
    auto r = extract_zip(t / "m.zip", dest);
    ::umask(old);
    ASSERT_EQ(error_of(r), "<success>");
    auto perms = [](const fs::path& p) {
      struct stat st;
      ::lstat(p.c_str(), &st);
      // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so the suid check
      // below would see 04755 if the bit had been applied.
      return st.st_mode & 07777;
    };
    EXPECT_EQ(perms(dest / "bin"), 0777u & ~mask);  // never the recorded mode
    EXPECT_EQ(perms(dest / "bin" / "tool"), 0755u);
    EXPECT_EQ(perms(dest / "private.txt"), 0600u);
    EXPECT_EQ(perms(dest / "shared.txt"), 0666u);
    EXPECT_EQ(perms(dest / "readonly.txt"), 0444u);
    EXPECT_EQ(read_file(dest / "readonly.txt"), "r");
    // With no recorded mode the file starts from 0666: umask 022 gives 0644, 077 gives 0600 and 0
    // leaves 0666.
    EXPECT_EQ(perms(dest / "dos.txt"), 0666u & ~mask);
    EXPECT_EQ(perms(dest / "suid"), 0755u);  // set-user-ID is not applied
  }
}

TEST(Extract, LaterEntryWithTheSameNameWins) {
  TempDir t;
  python_zip(t / "d.zip", {{"same.txt", "first"}, {"same.txt", "second, longer"}});
  ASSERT_EQ(error_of(extract_zip(t / "d.zip", t / "dest")), "<success>");
  EXPECT_EQ(read_file(t / "dest" / "same.txt"), "second, longer");
}

// What the verification trusts instead of reading the files again: each
// file written, small ones and large ones (hashed on different threads), one
// written twice, one replacing an earlier file, carries the digest of its
// final bytes and the stats it has on disk.
TEST(Extract, EveryFileWrittenIsRememberedWithItsDigestAndStats) {
  TempDir t;
  std::string big(300 * 1024, '\0');
  std::uint32_t x = 7;
  // Fills the buffer from a fixed seed, so the bytes are the same in each run. The unsigned 32-bit
  // arithmetic wraps by definition, and the top byte of each state is the one kept.
  for (char& c : big) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  quarnel::Md5 big_md5;
  big_md5.update(big);
  const std::string big_hex = *big_md5.finish();
  write_file(t / "dest" / "old.txt", "old");
  python_zip(t / "w.zip", {{"small.txt", "small"},
                           {"data/big.bin", big, 0100644, true},
                           {"same.txt", "first"},
                           {"same.txt", "second, longer"},
                           {"old.txt", "new"}});
  quarnel::WrittenFiles written;
  // The map passed as the last argument is filled during the extraction, keyed by the entry's path
  // relative to the destination.
  ASSERT_EQ(error_of(extract_archive(t / "w.zip", t / "dest", nullptr, &written)), "<success>");
  const std::map<std::string, std::string> expected = {{"small.txt", "eb5c1399a871211c7e7ed732d15e3a8b"},
                                                       {"data/big.bin", big_hex},
                                                       {"same.txt", "db68a5436e7587753f2f604eb05707b5"},
                                                       {"old.txt", "22af645d1859cb5ca6da0c484f1f37ea"}};
  // Five entries must leave four records, since same.txt occurs twice. Together with the lookups
  // below, equal sizes also rule out records for anything else.
  EXPECT_EQ(written.size(), expected.size());
  for (const auto& [path, md5] : expected) {
    SCOPED_TRACE(path);
    auto it = written.find(path);
    ASSERT_NE(it, written.end());
    // For same.txt this is the digest of the second content; a record left over from the first
    // entry would fail here.
    EXPECT_EQ(it->second.md5, md5);
    struct stat st {};
    ASSERT_EQ(::lstat((t / "dest" / path).c_str(), &st), 0);
    // The recorded stat is compared with one taken after the whole extraction, so it has to
    // describe the file as it finally stands under its release name.
    EXPECT_TRUE(it->second.stat == quarnel::file_stat(st));
  }
}

TEST(Extract, OtherFilesAreNotTouched) {
  TempDir t;
  write_file(t / "dest" / "old.txt", "old");
  python_zip(t / "n.zip", {{"new.txt", "new"}});
  ASSERT_EQ(error_of(extract_zip(t / "n.zip", t / "dest")), "<success>");
  EXPECT_EQ(read_file(t / "dest" / "old.txt"), "old");
}

TEST(ExtractErrors, MissingArchive) {
  TempDir t;
  EXPECT_EQ(error_of(extract_zip(t / "nope.zip", t / "dest")),
            "Failed to open zip: No such file or directory (os error 2)");
}

TEST(ExtractErrors, TextFilePosingAsArchive) {
  TempDir t;
  write_file(t / "fake.zip", "This is not an archive, just a text file that is long enough.\n");
  std::string e = error_of(extract_zip(t / "fake.zip", t / "dest"));
  EXPECT_TRUE(starts_with(e, "Invalid zip archive: ")) << e;
  // The prefix alone is not enough: some reason must follow it.
  EXPECT_GT(e.size(), std::string("Invalid zip archive: ").size());
  // An archive that cannot be opened must leave no trace, not even an empty destination directory.
  EXPECT_FALSE(fs::exists(t / "dest"));
}

TEST(ExtractErrors, TruncatedArchive) {
  TempDir t;
  python_zip(t / "full.zip", {{"a.bin", random_bytes(100000, 3)}, {"b.bin", random_bytes(100000, 4)}});
  std::string bytes = read_file(t / "full.zip");
  // A zip file keeps its central directory at the end, so the first half has lost it. The failure
  // therefore concerns the archive as a whole and not one of its entries.
  write_file(t / "cut.zip", bytes.substr(0, bytes.size() / 2));
  std::string e = error_of(extract_zip(t / "cut.zip", t / "dest"));
  EXPECT_TRUE(starts_with(e, "Invalid zip archive: ")) << e;
}

TEST(ExtractErrors, CorruptStreamIsACrcMismatchAndStopsTheExtraction) {
  TempDir t;
  std::string payload(5000, 'P');
  python_zip(t / "ok.zip", {{"first.txt", "first"}, {"bad.bin", payload}, {"after.txt", "after"}});
  std::string bytes = read_file(t / "ok.zip");
  // The payload is stored uncompressed, so its bytes can be found in the archive as they are.
  auto at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  // Changing one byte in the middle leaves all lengths and headers intact, so the archive still
  // opens and only the checksum can show the damage.
  bytes[at + 2500] = 'Q';
  write_file(t / "crc.zip", bytes);
  std::string e = error_of(extract_zip(t / "crc.zip", t / "dest"));
  EXPECT_TRUE(starts_with(e, "Failed to extract file: ")) << e;
  EXPECT_NE(e.find("CRC"), std::string::npos) << e;
  EXPECT_EQ(read_file(t / "dest" / "first.txt"), "first");  // what came before stays
  EXPECT_FALSE(fs::exists(t / "dest" / "after.txt"));      // the first failure ends it
}

// Decoding runs ahead of the writing; the failure reported, and what is on
// disk, must still be those of going through the entries one by one.
TEST(ExtractErrors, FailuresAreWeighedInArchiveOrder) {
  TempDir t;
  std::string payload(5000, 'P');
  // Writes a damaged copy of an archive by changing one byte inside the stored payload. The names
  // and the order of the entries stay as they were, so each case below differs from a good archive
  // only in bad.bin.
  auto corrupt = [&](const fs::path& from, const fs::path& to) {
    std::string bytes = read_file(from);
    auto at = bytes.find(payload);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 2500] = 'Q';
    write_file(to, bytes);
  };

  // A file-system failure before a corrupt entry is the one reported.
  python_zip(t / "a.zip", {{std::string(300, 'n') + "/inner.txt", "x"}, {"bad.bin", payload}});
  corrupt(t / "a.zip", t / "a-bad.zip");
  // The 300-character directory name exceeds the usual limit of 255 bytes for one path component,
  // so creating the parent directory fails. That entry comes first, hence its error must win over
  // the CRC mismatch that decoding ahead may already have found.
  EXPECT_EQ(error_of(extract_zip(t / "a-bad.zip", t / "d1")),
            "Failed to create parent dir: File name too long (os error 36)");
  EXPECT_FALSE(fs::exists(t / "d1" / "bad.bin"));

  // A corrupt entry that is skipped because its parent is a link was never
  // going to be read: the extraction goes on and succeeds.
  python_zip(t / "b.zip", {{"sub", "real", 0120777}, {"sub/bad.bin", payload}, {"after.txt", "after"}});
  corrupt(t / "b.zip", t / "b-bad.zip");
  EXPECT_EQ(error_of(extract_zip(t / "b-bad.zip", t / "d2")), "<success>");
  EXPECT_EQ(read_file(t / "d2" / "after.txt"), "after");
  // The link "sub" is kept with a target that does not exist. Writing sub/bad.bin through it, or
  // creating the target for it, would make this directory appear.
  EXPECT_FALSE(fs::exists(t / "d2" / "real"));

  // Many entries queued behind a failing one: none of them is written.
  std::vector<PyEntry> many{{"bad.bin", payload}};
  // Two hundred small entries give the decoder plenty to prepare before the failure of the first
  // entry is noticed.
  for (int i = 0; i < 200; ++i) many.push_back({"later/" + std::to_string(i) + ".txt", "later"});
  python_zip(t / "c.zip", many);
  corrupt(t / "c.zip", t / "c-bad.zip");
  std::string e = error_of(extract_zip(t / "c-bad.zip", t / "d3"));
  EXPECT_TRUE(starts_with(e, "Failed to extract file: bad.bin: CRC mismatch")) << e;
  // Checks the directory and not single files, so that even creating the parent for a queued entry
  // counts as going too far.
  EXPECT_FALSE(fs::exists(t / "d3" / "later"));
}

TEST(ExtractErrors, CorruptDeflateStream) {
  TempDir t;
  std::string text;
  // About 18 kB of numbered lines keep the compressed stream well beyond the 90th byte, so the
  // damage below hits data and not the headers that follow it.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  python_zip(t / "ok.zip", {{"t.txt", text, 0100644, true}});
  std::string bytes = read_file(t / "ok.zip");
  // Flip bytes in the middle of the compressed data (after the 30+5 byte local header).
  for (std::size_t i = 60; i < 90; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
  write_file(t / "bad.zip", bytes);
  std::string e = error_of(extract_zip(t / "bad.zip", t / "dest"));
  // Only the prefix is fixed, because a damaged stream may be noticed while decoding or later by
  // its checksum.
  EXPECT_TRUE(starts_with(e, "Failed to extract file: ")) << e;
}

TEST(ExtractErrors, EncryptedEntry) {
  NEED_TOOL("zip");
  TempDir t;
  write_file(t / "src" / "secret.txt", "secret");
  // Running zip inside src stores the entry as plain "secret.txt", the name checked under the
  // destination below.
  ASSERT_EQ(run("cd " + quote(t / "src") + " && zip -q -P password ../enc.zip secret.txt"), 0);
  std::string e = error_of(extract_zip(t / "enc.zip", t / "dest"));
  // Encryption is reported as an error of the entry, with another prefix than a failed decode, and
  // before any file is created for it.
  EXPECT_TRUE(starts_with(e, "Zip entry error: ")) << e;
  EXPECT_NE(e.find("encrypted"), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(t / "dest" / "secret.txt"));
}

TEST(ExtractErrors, LinkTargetThatIsNotUtf8) {
  TempDir t;
  // The content of a link entry is its target. The byte 0xff cannot occur in UTF-8, so the target
  // is refused as text before a link could be made from it.
  python_zip(t / "l.zip", {{"bad-link", "\xff\xfe", 0120777}});
  EXPECT_EQ(error_of(extract_zip(t / "l.zip", t / "dest")),
            "Failed to read symlink target: stream did not contain valid UTF-8");
}

// A write failure in a file of one chunk and in one of several, where the
// decoder is ahead of the writer: the file-size limit makes write(2) fail
// with EFBIG.
TEST(ExtractErrors, WriteFailureSmallAndLargeFiles) {
  TempDir t;
  // Both files exceed the 512 KiB limit set below, 6 MiB by far and 600 KiB by little. The
  // archives are built first, since the limit would hit their own writing too.
  std::string large = random_bytes(6 * 1024 * 1024, 5);
  python_zip(t / "large.zip", {{"large.bin", large}, {"after.txt", "after"}});
  python_zip(t / "small.zip", {{"small.bin", random_bytes(600 * 1024, 6)}});
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ kills the process when a write passes the limit. Once it is ignored, write
  // returns EFBIG, which is the error under test.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise the
  // soft one again afterwards.
  lim.rlim_cur = 512 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // The outcomes are kept as strings and judged after the limit and the signal handler are back,
  // so a mismatch is reported under normal conditions.
  std::string e_large = error_of(extract_zip(t / "large.zip", t / "dest"));
  std::string e_small = error_of(extract_zip(t / "small.zip", t / "dest"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(e_large, "Failed to extract file: File too large (os error 27)");
  EXPECT_EQ(e_small, "Failed to extract file: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(t / "dest" / "after.txt"));
  // And without the limit the large file comes out whole.
  ASSERT_EQ(error_of(extract_zip(t / "large.zip", t / "dest")), "<success>");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(read_file(t / "dest" / "large.bin") == large);
}

// Whatever stands where an entry must go is replaced, never written
// through, and nothing beside the destination changes.
TEST(ExtractShapes, WhateverStandsInTheWayIsReplaced) {
  // One situation: "before" lays out the old state, "entries" is the archive extracted over it,
  // and "after" is the complete tree expected, so leftovers of the old state fail the comparison
  // as well.
  struct Case {
    const char* what;
    std::function<void(const fs::path& dest, const fs::path& outside)> before;
    std::vector<PyEntry> entries;
    std::map<std::string, Node> after;  // every node below the destination
  };
  const Case cases[] = {
      {"file where a directory is",
       [](const fs::path& d, const fs::path&) { write_file(d / "a" / "x", "old"); },
       {{"a", "now a file"}},
       {{"a", {Node::kFile, "now a file", 0644}}}},
      {"directory where a file is",
       [](const fs::path& d, const fs::path&) { write_file(d / "a", "old"); },
       {{"a/", "", 040755}},
       {{"a", {Node::kDir, "", 0755}}}},
      {"file below a path that is a file",
       [](const fs::path& d, const fs::path&) { write_file(d / "a", "old"); },
       {{"a/x", "x"}},
       {{"a", {Node::kDir, "", 0755}}, {"a/x", {Node::kFile, "x", 0644}}}},
      {"file below a link left from before",
       [](const fs::path& d, const fs::path& out) {
         fs::create_directories(d);
         // The link leads to an existing directory, so following it would put x into "outside" and
         // change its snapshot. A link from an earlier run gives way to a real directory, unlike a
         // link made by the same archive, which is kept and blocks its entries as in the last
         // case.
         fs::create_directory_symlink(out, d / "data");
       },
       {{"data/x", "x"}},
       {{"data", {Node::kDir, "", 0755}}, {"data/x", {Node::kFile, "x", 0644}}}},
      {"file where a link to outside is",
       [](const fs::path& d, const fs::path& out) {
         // Needed here because create_symlink does not create parent directories.
         fs::create_directories(d);
         fs::create_symlink(out / "kept.txt", d / "f");
       },
       {{"f", "new", 0100755}},
       {{"f", {Node::kFile, "new", 0755}}}},
      {"link where a directory with files is",
       [](const fs::path& d, const fs::path&) { write_file(d / "cur" / "x", "old"); },
       {{"lib/x", "x"}, {"cur", "lib", 0120777}},
       {{"lib", {Node::kDir, "", 0755}},
        {"lib/x", {Node::kFile, "x", 0644}},
        {"cur", {Node::kLink, "lib", 0777}}}},
      {"a link this archive made still keeps its entries out",
       [](const fs::path& d, const fs::path&) { fs::create_directories(d); },
       {{"lib/", "", 040755}, {"cur", "lib", 0120777}, {"cur/x", "through"}},
       {{"lib", {Node::kDir, "", 0755}}, {"cur", {Node::kLink, "lib", 0777}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path dest = t / "dest", outside = t / "outside";
    write_file(outside / "kept.txt", "outside");
    c.before(dest, outside);
    python_zip(t / "a.zip", c.entries);
    // Taken after "before" has run and before the extraction, so a difference at the end can only
    // come from extract_zip.
    const auto outside_before = snapshot(outside);
    // Fixes the directory modes in the table: 0777 without 022 is 0755, whatever umask the tests
    // are started with.
    mode_t old = ::umask(022);
    auto r = extract_zip(t / "a.zip", dest);
    ::umask(old);
    EXPECT_EQ(error_of(r), "<success>");
    auto after = snapshot(dest);
    for (auto& [rel, node] : after) {
      if (node.kind == Node::kLink) node.mode = 0777;  // link modes differ by system
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(snapshot(outside), outside_before);
  }
}

// Links that resolve outside are gone after every extraction, however it
// ended and whichever archive made them.
TEST(ExtractLinks, NoEscapingLinkSurvivesAnyRun) {
  // Lists the links below dest whose resolved target lies outside. The result is a list and not a
  // flag, so a failure shows each link with its target.
  auto escaping = [](const fs::path& dest) {
    std::vector<std::string> found;
    const std::string root = fs::canonical(dest).string();
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (!e.is_symlink()) continue;
      std::string resolved = fs::weakly_canonical(e.path()).string();
      // The root itself is allowed, since "b" with target "." resolves to it. The added slash
      // keeps a sibling such as "dest2" from passing as something inside "dest".
      if (resolved != root && !resolved.starts_with(root + "/")) {
        found.push_back(e.path().string() + " -> " + resolved);
      }
    }
    return found;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<PyEntry>> releases;  // extracted in turn over one destination
    bool last_fails;
  };
  const std::string payload(5000, 'P');
  // The order matters. While "b" does not exist, "b/.." reads as the destination itself; once "b"
  // is a link to ".", the same text names the parent. A check made only when "a" is created would
  // miss the cases where "b" comes later, so the links have to be looked at again at the end.
  const Case cases[] = {
      {"chain in one archive", {{{"b", ".", 0120777}, {"a", "b/..", 0120777}}}, false},
      {"chain split over two archives",
       {{{"a", "b/..", 0120777}}, {{"a", "b/..", 0120777}, {"b", ".", 0120777}}},
       false},
      {"chain split the other way",
       {{{"b", ".", 0120777}}, {{"a", "b/..", 0120777}}},
       false},
      {"chain followed by a damaged entry",
       {{{"a", "b/..", 0120777}, {"b", ".", 0120777}, {"bad.bin", payload}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path dest = t / "dest";
    fs::create_directories(dest);
    for (std::size_t i = 0; i < c.releases.size(); ++i) {
      fs::path zip = t / ("r" + std::to_string(i) + ".zip");
      python_zip(zip, c.releases[i]);
      const bool last = i + 1 == c.releases.size();
      // Only the last archive is damaged. Its links come before bad.bin, so they may already be on
      // disk when the run fails, and the cleanup has to happen on that path too.
      if (last && c.last_fails) {
        std::string bytes = read_file(zip);
        auto at = bytes.find(payload);
        ASSERT_NE(at, std::string::npos);
        bytes[at + 100] = 'Q';
        write_file(zip, bytes);
      }
      auto r = extract_zip(zip, dest);
      EXPECT_EQ(!r, last && c.last_fails) << error_of(r);
      // Checked after each archive and not only after the last, so no state between two releases
      // may hold an escaping link.
      EXPECT_EQ(escaping(dest), std::vector<std::string>{}) << "after archive " << i;
    }
  }
  // A link an earlier release left, outside by now, goes with the next check.
  TempDir t;
  fs::create_directories(t / "dest");
  // From dest, ".." is the temporary directory itself. No archive is involved:
  // remove_escaping_links has to find the link by walking the destination.
  fs::create_symlink("..", t / "dest" / "up");
  quarnel::remove_escaping_links(t / "dest");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dest" / "up")));
}

// The writer dies mid-file (the process is killed from inside a write, past
// the first half of the large file):
// the release name holds the old file whole, never a part of the new one.
TEST(ExtractCrash, KilledMidFileLeavesNoPartialFile) {
  TempDir t;
  const fs::path dest = t / "dest";
  // Old and new content have the same size but different seeds, so only comparing the bytes tells
  // which one is under the name.
  const std::string old_big = random_bytes(3 * 1024 * 1024, 11);
  write_file(dest / "big.bin", old_big);
  python_zip(t / "a.zip", {{"first.txt", "first"},
                           {"big.bin", random_bytes(3 * 1024 * 1024, 12), 0100755},
                           {"tool", "#!/bin/sh\n", 0100755}});
  // The kill takes the whole process, so the extraction runs in a child. The write hook is set
  // there too, which leaves the parent's system calls as they are for the second run.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Lets the first megabyte of the large file through, then dies in the
    // middle of the next write.
    static std::size_t written = 0;
    // A lambda without captures converts to a plain function pointer, which is why the running
    // total is a static variable and not a captured one.
    quarnel::sys::syscalls().write = [](int fd, const void* data, size_t size) -> ssize_t {
      // Writes of up to 100 bytes are not counted, so first.txt and the short script pass. The
      // limit is 1.5 MiB of 3 MiB: with writes of 1 MiB the first brings the total to 1 MiB and
      // goes through, the second brings it to 2 MiB and the process dies before handing it on.
      if (size > 100 && (written += size) > 1536 * 1024) ::kill(::getpid(), SIGKILL);
      return ::write(fd, data, size);
    };
    (void)extract_zip(t / "a.zip", dest);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the child reached its _exit(0), the limit was never passed, and the checks below would say
  // nothing about a crash.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed mid-file";
  EXPECT_EQ(read_file(dest / "first.txt"), "first");
  EXPECT_TRUE(read_file(dest / "big.bin") == old_big);
  // Entries are put in place in archive order, so what follows the interrupted file cannot be
  // there yet.
  EXPECT_FALSE(fs::exists(dest / "tool"));
  // The next run puts the release in place with its modes.
  ASSERT_EQ(error_of(extract_zip(t / "a.zip", dest)), "<success>");
  // random_bytes with the same size and seed yields the archived content again, so no copy has to
  // be kept.
  EXPECT_TRUE(read_file(dest / "big.bin") == random_bytes(3 * 1024 * 1024, 12));
  EXPECT_EQ(fs::status(dest / "tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(ExtractArchive, RunsOnTheBlockingPool) {
  TempDir t;
  python_zip(t / "a.zip", {{"x/y.txt", "y"}});
  // The variant called with two arguments must give the same tree and the same error text as
  // extract_zip.
  ASSERT_EQ(error_of(extract_archive(t / "a.zip", t / "dest")), "<success>");
  EXPECT_EQ(read_file(t / "dest" / "x" / "y.txt"), "y");
  EXPECT_EQ(error_of(extract_archive(t / "none.zip", t / "dest")),
            "Failed to open zip: No such file or directory (os error 2)");
}

// `quarnelctl extract ARCHIVE DEST`: exit 0, or the error as the last line and exit 1.
TEST(Quarnelctl, ExtractExitStatus) {
  TempDir t;
  const std::string ctl = QUARNEL_BINARY_DIR "/src/quarnelctl";
  python_zip(t / "good.zip", {{"dir/file.txt", "content"}});
  write_file(t / "text.zip", "just some text, no archive here at all\n");
  EXPECT_EQ(run(ctl + " extract " + quote(t / "good.zip") + " " + quote(t / "out") + " >/dev/null"), 0);
  EXPECT_EQ(read_file(t / "out" / "dir" / "file.txt"), "content");
  // The output goes to a file because the message is expected on standard output, where it is read
  // back below.
  EXPECT_EQ(run(ctl + " extract " + quote(t / "text.zip") + " " + quote(t / "out2") +
                " > " + quote(t / "stdout.txt")),
            1);
  std::string out = read_file(t / "stdout.txt");
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.back(), '\n');
  std::string last = out.substr(0, out.size() - 1);
  // With the final newline gone, the last line starts after the last remaining one: "a\nb" gives
  // "b". A single line has none, so the search returns npos and the cut starts at 0.
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  // The expected text comes from calling the library on the same archive, which ties the tool to
  // the library's wording without repeating it here.
  EXPECT_EQ(last, error_of(extract_zip(t / "text.zip", t / "out3")));
  EXPECT_TRUE(last.starts_with("Invalid zip archive: ")) << last;
  EXPECT_EQ(run(ctl + " extract " + quote(t / "missing.zip") + " " + quote(t / "out4") + " >/dev/null"), 1);
  // Wrong usage has its own exit code, 2, so a caller can tell it from a failed extraction, which
  // gives 1.
  EXPECT_EQ(run(ctl + " extract only-one-argument >/dev/null 2>&1"), 2);
}

// One table over real archivers: quarnel's tree equals the reference extractor's.
struct ArchiverCase {
  // Becomes the last part of the test's name, so it must be unique and consist of letters and
  // digits, as GoogleTest requires.
  const char* name;
  const char* tool;
  const char* command;    // run inside the source tree, writes ../out.zip
  const char* reference;  // command extracting ../out.zip into ../ref (run inside t)
  // Adds a symbolic link to the source tree. Only the row whose command stores links as links sets
  // it.
  bool links;
};

const ArchiverCase kArchivers[] = {
    {"InfoZipDeflate", "zip", "zip -q -r -y ../out.zip .", "bsdtar -xf out.zip -C ref", true},
    {"SevenZipDeflate", "7z", "7z a -tzip -mm=Deflate ../out.zip . >/dev/null", "bsdtar -xf out.zip -C ref", false},
    {"SevenZipDeflate64", "7z", "7z a -tzip -mm=Deflate64 ../out.zip . >/dev/null", "unzip -q out.zip -d ref", false},
    {"SevenZipBzip2", "7z", "7z a -tzip -mm=BZip2 ../out.zip . >/dev/null", "bsdtar -xf out.zip -C ref", false},
    {"SevenZipLzma", "7z", "7z a -tzip -mm=LZMA ../out.zip . >/dev/null", "bsdtar -xf out.zip -C ref", false},
    {"SevenZipCopy", "7z", "7z a -tzip -mm=Copy ../out.zip . >/dev/null", "bsdtar -xf out.zip -C ref", false},
};

class Archivers : public ::testing::TestWithParam<ArchiverCase> {};

// Builds one source tree, packs it with the row's archiver, extracts it with both the reference
// tool and extract_zip, and compares the two trees node by node. The reference tree is the measure
// and not the source, so what an archiver drops or changes does not count against the extraction.
TEST_P(Archivers, TreeEqualsReferenceExtractor) {
  const auto& c = GetParam();
  NEED_TOOL(c.tool);
  // The first word of the reference command is the program it needs: "bsdtar -xf out.zip -C ref"
  // gives "bsdtar".
  NEED_TOOL(std::string(c.reference).substr(0, std::string(c.reference).find(' ')));
  TempDir t;
  fs::path src = t / "src";
  write_file(src / "empty.txt", "");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i * 31 % 977) + " of client data\n";
  write_file(src / "modules" / "game" / "text.lua", text);
  write_file(src / "data" / "random.bin", random_bytes(700 * 1024, 11));
  std::string mixed;
  // Alternates incompressible and highly compressible stretches. Each round adds 110000 bytes, so
  // the loop ends after 20 rounds at 2200000. The seed is the current length, which gives each
  // random stretch its own bytes.
  while (mixed.size() < 2 * 1024 * 1024) {
    mixed += random_bytes(20000, static_cast<unsigned>(mixed.size()));
    mixed += std::string(90000, 'z');
  }
  write_file(src / "data" / "things" / "mixed.spr", mixed);
  write_file(src / "bin" / "client", "#!/bin/sh\necho client\n");
  fs::permissions(src / "bin" / "client", fs::perms(0755));
  write_file(src / "config.otml", "private");
  fs::permissions(src / "config.otml", fs::perms(0600));
  if (c.links) fs::create_symlink("bin/client", src / "client-link");

  ASSERT_EQ(run("cd " + quote(src) + " && " + c.command), 0);
  fs::create_directories(t / "ref");
  ASSERT_EQ(run("cd " + quote(t.path()) + " && umask 022 && " + c.reference), 0);
  // The same umask as in the reference command above, so modes that depend on it do not differ
  // between the trees.
  mode_t old = ::umask(022);
  auto r = extract_zip(t / "out.zip", t / "ours");
  ::umask(old);
  ASSERT_EQ(error_of(r), "<success>");

  auto ours = snapshot(t / "ours");
  auto ref = snapshot(t / "ref");
  // Equal counts, together with finding each reference path in our tree below, mean that both
  // trees hold exactly the same paths.
  ASSERT_EQ(ours.size(), ref.size());
  for (const auto& [rel, node] : ref) {
    ASSERT_TRUE(ours.contains(rel)) << rel;
    const Node& mine = ours.at(rel);
    EXPECT_EQ(mine.kind, node.kind) << rel;
    EXPECT_TRUE(mine.content == node.content) << rel << " differs";
    // Directory modes follow the umask here and the archive there; files must agree.
    if (node.kind == Node::kFile) {
      EXPECT_EQ(mine.mode, node.mode) << rel;
    }
  }
  // An absolute check beside the relative ones: the execute bits must have survived, even if both
  // extractors had agreed on losing them.
  EXPECT_EQ(ours.at("bin/client").mode, 0755u);
}

INSTANTIATE_TEST_SUITE_P(Disk, Archivers, ::testing::ValuesIn(kArchivers),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
