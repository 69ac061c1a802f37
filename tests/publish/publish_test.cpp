/*
 * Publishes a small client tree and judges the resulting archive and manifest with outside tools
 * (md5sum, bsdtar, unzip, 7z) as well as with the launcher's own zip reader and installer. The
 * fixture builds the same tree afresh for each test. Tests publish it through one helper, which
 * returns the manifest, and then read the output folder back from disk. Two tests work without the
 * fixture: one drives the zip writer directly to pass the entry limit of the classic format, the
 * other runs the command line tool and checks its exit codes and messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include "sync/install.hpp"
#include "publish/publish.hpp"
#include "publish/zip_writer.hpp"
#include "support.hpp"
#include "zip/zip.hpp"

namespace quarnel::test {
namespace {

using publish::Method;

// The name labels failures and also names the output folders, so the methods in one test never
// share an OUT_DIR.
struct MethodCase {
  Method method;
  const char* name;
};
// Four tests loop over this table. A new Method is not covered by them until it gets a row here.
constexpr MethodCase kMethods[] = {{Method::deflate, "deflate"}, {Method::store, "store"}, {Method::zstd, "zstd"}};

// Bytes that compress somewhat but not trivially, larger than one read chunk.
std::string pattern_bytes(std::size_t n) {
  // The fixed seed makes the content equal on each run. Every seventh byte, from index 0, is the
  // generator's top byte and can be any value; the others add its top four bits (0 to 15) to 'a',
  // giving the letters a to p, which is what leaves something to compress.
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((i % 7 == 0) ? (x >> 24) : 'a' + (x >> 28));
  }
  return s;
}

// Nested directories, an executable, an empty file, a link inside the tree,
// a name with spaces, an empty directory and a file over one read chunk.
void make_client(const fs::path& root) {
  write_file(root / "a.txt", "hello\n");
  write_file(root / "bin/run.sh", "#!/bin/sh\necho started\n");
  fs::permissions(root / "bin/run.sh", fs::perms(0755));
  write_file(root / "data/empty.bin", "");
  write_file(root / "data/deep/more/big.bin", pattern_bytes(2'500'000));
  write_file(root / "data/file with space.txt", "spaced\n");
  fs::create_directories(root / "logs");
  fs::create_symlink("../a.txt", root / "data/link");
}

// ASSERT macros need a void function, so a failed parse is recorded with EXPECT and an empty
// manifest is returned; the caller's own checks then run on that.
Manifest read_manifest(const fs::path& out) {
  auto m = parse_manifest_text(read_file(out / "manifest.json"));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text);
  return m.value_or(Manifest{});
}

// With no version given, publish_client picks it from what OUT_DIR already holds. A failure is
// recorded here, and the caller goes on with an empty manifest.
Manifest publish_ok(const fs::path& client, const fs::path& out, Method method = Method::deflate,
                    std::optional<std::uint32_t> version = std::nullopt) {
  publish::PublishOptions options;
  options.client_dir = client;
  options.out_dir = out;
  options.method = method;
  options.version = version;
  auto m = publish::publish_client(options);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text);
  return m.value_or(Manifest{});
}

class Publish : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: members are initialised in the order they are declared, and this one
  // calls tmp.path().
  fs::path client = tmp.path() / "client";
  void SetUp() override { make_client(client); }
};

TEST_F(Publish, ManifestListsEveryRegularFileWithMd5sumDigests) {
  fs::path out = tmp.path() / "out";
  publish_ok(client, out);
  Manifest m = read_manifest(out);
  EXPECT_EQ(m.version, 1u);

  // md5sum over the same files, from the tree's root, as the reference.
  Ran sums = run_captured("cd " + quote(client) + " && find . -type f -printf '%P\\0' | xargs -0 md5sum");
  ASSERT_EQ(sums.status, 0);
  std::istringstream lines(sums.out);
  std::string line;
  FileMap expected;
  while (std::getline(lines, line)) {
    // An md5sum line is 32 hex digits, two separator characters and then the path, which therefore
    // starts at index 34.
    std::string path = line.substr(34);
    expected[path] = ManifestEntry{fs::file_size(client / path), line.substr(0, 32)};
  }
  // The status of a pipeline is that of its last command, so a failing find could go unseen. The
  // fixed count of five keeps the comparison below from passing on a short list.
  ASSERT_EQ(expected.size(), 5u);
  ASSERT_EQ(m.files.size(), expected.size());
  for (const auto& [path, entry] : expected) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(m.files.contains(path));
    EXPECT_EQ(m.files[path].hash, entry.hash);
    EXPECT_EQ(m.files[path].size, entry.size);
  }
  // The link travels in the archive, but the manifest's file list leaves it out.
  EXPECT_FALSE(m.files.contains("data/link"));

  Ran archive_sum = run_captured("md5sum " + quote(out / "client.zip"));
  EXPECT_EQ(m.archive.name, "client.zip");
  EXPECT_EQ(m.archive.hash, archive_sum.out.substr(0, 32));
  EXPECT_EQ(m.archive.size, fs::file_size(out / "client.zip"));

  // Keys come out sorted, so the text itself is stable.
  std::string text = read_file(out / "manifest.json");
  EXPECT_LT(text.find("\"a.txt\""), text.find("\"bin/run.sh\""));
  EXPECT_LT(text.find("\"data/deep/more/big.bin\""), text.find("\"data/empty.bin\""));
  EXPECT_LT(text.find("\"data/empty.bin\""), text.find("\"data/file with space.txt\""));
  // Writing the parsed manifest again must give the same text, so parsing loses nothing that was
  // written.
  EXPECT_EQ(text, publish::manifest_text(m));
}

TEST_F(Publish, SameTreeGivesIdenticalBytesEvenAfterTouchingIt) {
  for (const auto& [method, name] : kMethods) {
    SCOPED_TRACE(name);
    // Each publish gets a fresh folder, so both are first releases with the same version and their
    // manifests can be compared byte for byte.
    fs::path first = tmp.path() / (std::string(name) + "-1");
    fs::path second = tmp.path() / (std::string(name) + "-2");
    publish_ok(client, first, method);
    for (const auto& e : fs::recursive_directory_iterator(client)) {
      // Setting a time follows links, so the link is skipped; its target a.txt gets its turn as a
      // file. Five hours is far more than the two-second step of ZIP times, so a stored file time
      // would show up as a difference.
      if (!e.is_symlink()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() + std::chrono::hours(5));
    }
    publish_ok(client, second, method);
    EXPECT_EQ(read_file(first / "client.zip"), read_file(second / "client.zip"));
    EXPECT_EQ(read_file(first / "manifest.json"), read_file(second / "manifest.json"));
  }
}

// The steps share one OUT_DIR and depend on their order: 1 for the first release, 1 again for the
// same tree, 2 once a.txt changes, then 41 because an explicit version wins even though the tree
// did not change.
TEST_F(Publish, VersionStaysForTheSameArchiveAndMovesOnWhenItChanges) {
  fs::path out = tmp.path() / "out";
  EXPECT_EQ(publish_ok(client, out).version, 1u);
  std::string before = read_file(out / "manifest.json");
  EXPECT_EQ(publish_ok(client, out).version, 1u);
  EXPECT_EQ(read_file(out / "manifest.json"), before);
  write_file(client / "a.txt", "changed\n");
  EXPECT_EQ(publish_ok(client, out).version, 2u);
  EXPECT_EQ(read_manifest(out).version, 2u);
  EXPECT_EQ(publish_ok(client, out, Method::deflate, 41).version, 41u);
  EXPECT_EQ(read_manifest(out).version, 41u);
}

TEST_F(Publish, ArchiversAcceptTheArchive) {
  for (const auto& [method, name] : kMethods) {
    SCOPED_TRACE(name);
    fs::path out = tmp.path() / name;
    publish_ok(client, out, method);
    std::string zip = quote(out / "client.zip");
    EXPECT_EQ(run_captured("bsdtar -tf " + zip + " >/dev/null 2>&1").status, 0);
    // Neither Info-ZIP nor 7-Zip decodes Zstandard entries.
    if (method != Method::zstd) {
      EXPECT_EQ(run_captured("unzip -t " + zip + " >/dev/null 2>&1").status, 0);
      EXPECT_EQ(run_captured("7z t " + zip + " >/dev/null 2>&1").status, 0);
    }
  }
}

TEST_F(Publish, BsdtarExtractionReproducesContentModesAndLinks) {
  for (const auto& [method, name] : kMethods) {
    SCOPED_TRACE(name);
    fs::path out = tmp.path() / name;
    fs::path dest = tmp.path() / (std::string(name) + "-x");
    // bsdtar -C changes into the folder and does not create it.
    fs::create_directories(dest);
    publish_ok(client, out, method);
    ASSERT_EQ(run_captured("bsdtar -xf " + quote(out / "client.zip") + " -C " + quote(dest)).status, 0);
    EXPECT_EQ(run_captured("diff -r --no-dereference " + quote(client) + " " + quote(dest)).status, 0);
    EXPECT_EQ(fs::status(dest / "bin/run.sh").permissions() & fs::perms::all, fs::perms(0755));
    // The mode of a.txt comes from the umask of the test run, so it is compared with the source
    // and not with a constant.
    EXPECT_EQ(fs::status(dest / "a.txt").permissions() & fs::perms::all,
              fs::status(client / "a.txt").permissions() & fs::perms::all);
    EXPECT_EQ(fs::read_symlink(dest / "data/link"), "../a.txt");
    EXPECT_TRUE(fs::is_directory(dest / "logs"));
  }
}

TEST_F(Publish, LauncherReaderInstallsExactlyTheManifest) {
  for (const auto& [method, name] : kMethods) {
    SCOPED_TRACE(name);
    fs::path out = tmp.path() / name;
    fs::path install = tmp.path() / (std::string(name) + "-install");
    Manifest m = publish_ok(client, out, method);

    auto archive = zip::Archive::open(out / "client.zip");
    ASSERT_TRUE(archive.has_value()) << archive.error();
    std::vector<std::string> names;
    for (const auto& e : archive->entries()) {
      names.push_back(e.name);
      ASSERT_TRUE(e.unix_mode.has_value()) << e.name;
      if (e.name == "data/deep/more/big.bin") {
        // The cast holds only while the values of Method equal the method numbers stored in the
        // ZIP entries.
        EXPECT_EQ(e.method, static_cast<std::uint16_t>(method));
      }
      if (e.name == "bin/run.sh") {
        // The mode carries the file type too: 0100000 for a regular file plus 0755.
        EXPECT_EQ(*e.unix_mode, 0100755u);
      }
      if (e.name == "data/link") {
        // 0170000 masks out the file type and 0120000 means symbolic link. The link's permission
        // bits are left out of the comparison.
        EXPECT_EQ(*e.unix_mode & 0170000u, 0120000u);
      }
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.size(), 11u);  // 5 files, 5 directories, 1 link

    auto extracted = extract_zip(out / "client.zip", install);
    ASSERT_TRUE(extracted.has_value()) << extracted.error();
    // An empty list means that no file differs from the manifest. Since links are not in m.files,
    // the link is checked separately below.
    EXPECT_EQ(verify_installation(install, m.files), std::vector<std::string>{});
    EXPECT_EQ(fs::status(install / "bin/run.sh").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::read_symlink(install / "data/link"), "../a.txt");
  }
}

// More entries than the classic end record can count: ZIP64 end records.
TEST(ZipWriter, ManyEntriesUseZip64EndRecords) {
  TempDir tmp;
  fs::path path = tmp.path() / "many.zip";
  auto zip = publish::zip_create(path);
  ASSERT_TRUE(zip.has_value());
  // The classic count has 16 bits and ends at 65,535; cut to that width, 70,000 would read as
  // 4,464. Directories carry no content, which keeps so many entries cheap.
  constexpr std::size_t kCount = 70'000;
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(publish::zip_add_directory(*zip, "d" + std::to_string(i) + "/", 0755).has_value());
  }
  ASSERT_TRUE(publish::zip_finish(*zip).has_value());
  auto archive = zip::Archive::open(path);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  EXPECT_EQ(archive->entries().size(), kCount);
  // Entries stay in the order they were added. By name d9999/ would come after d69999/, so a
  // sorting writer or reader would fail here.
  EXPECT_EQ(archive->entries().back().name, "d" + std::to_string(kCount - 1) + "/");
  EXPECT_EQ(run_captured("bsdtar -tf " + quote(path) + " | wc -l").out, std::to_string(kCount) + "\n");
}

TEST(PublishCli, PrintsTheReleaseAndRefusesWithTheReasonLast) {
  TempDir tmp;
  make_client(tmp.path() / "client");
  Ran ok = run_captured(std::string(QUARNELCTL) + " publish " + quote(tmp.path() / "client") + " " + quote(tmp.path() / "out") +
               " --method zstd --archive-name game-1.zip --version 3 2>&1");
  EXPECT_EQ(ok.status, 0) << ok.out;
  // The count covers regular files; the link and the directories are not in it.
  EXPECT_NE(ok.out.find("published 5 files"), std::string::npos) << ok.out;
  EXPECT_TRUE(fs::exists(tmp.path() / "out/game-1.zip"));
  EXPECT_EQ(read_manifest(tmp.path() / "out").version, 3u);

  // Windows reserves AUX whatever the extension. Publishing to a new folder shows that a refusal
  // leaves no manifest behind.
  write_file(tmp.path() / "client/aux.dat", "x");
  Ran refused = run_captured(std::string(QUARNELCTL) + " publish " + quote(tmp.path() / "client") + " " +
                    quote(tmp.path() / "out2") + " 2>&1");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.ends_with("refused: aux.dat: reserved device name on Windows\n")) << refused.out;
  EXPECT_FALSE(fs::exists(tmp.path() / "out2/manifest.json"));

  Ran bad_method = run_captured(std::string(QUARNELCTL) + " publish a b --method lzma 2>&1");
  // Exit code 2 stands for bad arguments, while a refused release gives 1.
  EXPECT_EQ(bad_method.status, 2);
  EXPECT_NE(bad_method.out.find("unknown method `lzma`"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::test
