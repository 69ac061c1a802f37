// Post-extraction verification, its summary and the staged install.
#include <gtest/gtest.h>

#include <mutex>

#include "sync/install.hpp"
#include "sync/run.hpp"
#include "disk_support.hpp"
#include "support/file_reads.hpp"
#include "support/posix_only.hpp"
#include "sys/io.hpp"

#include <fcntl.h>

namespace {

using namespace disktest;
using quarnel::FileMap;
using quarnel::ManifestEntry;

TEST(VerificationSummary, ThreeProblemsAreAllQuoted) {
  EXPECT_EQ(quarnel::verification_summary({"a: missing after extraction", "b: missing after extraction",
                                           "c: expected 1, got 2"}),
            "Post-extraction verification failed (3 files): a: missing after extraction; "
            "b: missing after extraction; c: expected 1, got 2");
}

TEST(VerificationSummary, SevenProblemsQuoteTheFirstFive) {
  std::vector<std::string> p;
  for (int i = 1; i <= 7; ++i) p.push_back("p" + std::to_string(i));
  EXPECT_EQ(quarnel::verification_summary(p),
            "Post-extraction verification failed (7 files): p1; p2; p3; p4; p5");
}

TEST(VerifyInstallation, MissingAndDifferingFiles) {
  TempDir t;
  write_file(t / "ok.txt", "ok");
  write_file(t / "sub" / "changed.txt", "changed");
  write_file(t / "unlisted.txt", "ignored");
  FileMap files{
      {"ok.txt", {2, md5_hex("ok")}},
      {"sub/changed.txt", {8, md5_hex("original")}},
      {"gone1.txt", {1, md5_hex("1")}},
      {"dir/gone2.txt", {1, md5_hex("2")}},
  };
  auto problems = quarnel::verify_installation(t.path(), files);
  ASSERT_EQ(problems.size(), 3u);
  std::sort(problems.begin(), problems.end());
  EXPECT_EQ(problems[0], "dir/gone2.txt: missing after extraction");
  EXPECT_EQ(problems[1], "gone1.txt: missing after extraction");
  EXPECT_EQ(problems[2], "sub/changed.txt: expected " + md5_hex("original") + ", got " + md5_hex("changed"));
  // Sizes are carried, never compared.
  EXPECT_TRUE(quarnel::verify_installation(t.path(), {{"ok.txt", {999, md5_hex("ok")}}}).empty());
}

// A file the extraction wrote is verified from the bytes written, without a
// second read, only while its stats are those it had when complete: one
// replaced in between is read again and found wrong.
TEST(InstallFromArchive, WrittenFilesAreTrustedOnlyWhileTheirStatsHold) {
  TempDir t;
  const fs::path dest = t / "dest";
  python_zip(t / "a.zip", {{"a.txt", "from archive"}, {"b.txt", "b"}});
  const FileMap files{{"a.txt", {12, md5_hex("from archive")}}, {"b.txt", {1, md5_hex("b")}}};

  {
    quarnel::testing::FileReads reads(dest.string());
    auto done = quarnel::install_from_archive(t / "a.zip", dest, files, {});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(reads.count(), 0);
    EXPECT_EQ(done->files.at("a.txt").hash, md5_hex("from archive"));
    EXPECT_EQ(done->stats.files.at("b.txt").size, 1u);
  }

  // Same length, new file: when b.txt is opened, a.txt is complete.
  fs::remove_all(dest);
  python_zip(t / "a.zip", {{"a.txt", "from archive"}, {"b.txt", "b"}});
  static fs::path tampered;
  tampered = dest / "a.txt";
  const quarnel::sys::Syscalls saved = quarnel::sys::syscalls();
  static quarnel::sys::Syscalls real;
  real = saved;
  quarnel::sys::syscalls().openat = [](int dir, const char* path, int flags, mode_t mode) {
    if (std::string_view(path) == "b.txt") {
      write_file(tampered.parent_path() / "other", "tampered!!!!");
      fs::rename(tampered.parent_path() / "other", tampered);
    }
    return real.openat(dir, path, flags, mode);
  };
  auto done = quarnel::install_from_archive(t / "a.zip", dest, files, {});
  quarnel::sys::syscalls() = saved;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "Post-extraction verification failed (1 files): a.txt: expected " +
                                   md5_hex("from archive") + ", got " + md5_hex("tampered!!!!"));
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  quarnel::AppHandle handle() {
    return quarnel::AppHandle{[this](const std::string& e, const std::string& p) {
                                std::lock_guard lock(mutex);
                                events.emplace_back(e, p);
                              },
                              nullptr};
  }
};

TEST(ApplyStagedUpdate, DeletedArchive) {
  TempDir t;
  fs::path install = t / "client", temp = t / "temp";
  write_file(install / "keep.txt", "k");
  fs::create_directories(temp);
  quarnel::StagedUpdate staged{temp / "client.zip", {}, temp};
  staged.manifest.files["keep.txt"] = {1, md5_hex("k")};
  Recorder rec;
  auto record = quarnel::apply_staged_update(rec.handle(), staged, install).value();
  EXPECT_FALSE(record.success);
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_EQ(record.errors[0], std::string("Extraction failed: Failed to open zip: ") + testsupport::kMissingFileText);
  EXPECT_EQ(record.files_downloaded, 0u);
  EXPECT_TRUE(fs::is_directory(temp));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].first, "download-complete");
  EXPECT_EQ(rec.events[0].second, quarnel::to_json(record).dump());
}

TEST(ApplyStagedUpdate, InstallsRemovesOrphansAndCleansUp) {
  TempDir t;
  fs::path install = t / "client", temp = t / "temp";
  write_file(install / "orphan.txt", "old release");
  write_file(install / "a.txt", "stale");
  python_zip(temp / "client.zip", {{"a.txt", "fresh"}, {"dir/b.txt", "b"}});
  quarnel::StagedUpdate staged{temp / "client.zip", {}, temp};
  staged.manifest.files = {{"a.txt", {5, md5_hex("fresh")}}, {"dir/b.txt", {1, md5_hex("b")}}};
  Recorder rec;
  auto record = quarnel::apply_staged_update(rec.handle(), std::move(staged), install).value();
  EXPECT_TRUE(record.success);
  EXPECT_TRUE(record.errors.empty());
  EXPECT_EQ(record.files_downloaded, 2u);
  EXPECT_FALSE(fs::exists(install / "orphan.txt"));
  EXPECT_EQ(read_file(install / "a.txt"), "fresh");
  EXPECT_FALSE(fs::exists(temp));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].second, R"({"success":true,"errors":[],"files_downloaded":2})");
}

TEST(ApplyStagedUpdate, VerificationFailureKeepsTheTempDirectory) {
  TempDir t;
  fs::path install = t / "client", temp = t / "temp";
  python_zip(temp / "client.zip", {{"a.txt", "what the archive has"}});
  quarnel::StagedUpdate staged{temp / "client.zip", {}, temp};
  staged.manifest.files = {{"a.txt", {1, md5_hex("what the manifest says")}}};
  Recorder rec;
  auto record = quarnel::apply_staged_update(rec.handle(), staged, install).value();
  EXPECT_FALSE(record.success);
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_EQ(record.errors[0], "Post-extraction verification failed (1 files): a.txt: expected " +
                                  md5_hex("what the manifest says") + ", got " +
                                  md5_hex("what the archive has"));
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_FALSE(fs::exists(temp / "client.zip"));  // deleted after a successful extraction
  EXPECT_EQ(rec.events.size(), 1u);
}

}  // namespace
