// Orphan cleanup.
#include <gtest/gtest.h>

#include <algorithm>

#include "sync/cleanup.hpp"
#include "disk_support.hpp"
#include "support/posix_only.hpp"

namespace {

using namespace disktest;
using quarnel::clean_orphaned_files;
using quarnel::FileMap;
using quarnel::ManifestEntry;

// Every key gets the same placeholder entry, which does not describe the files the tests write.
// Only the names decide what is kept.
FileMap manifest(std::initializer_list<const char*> keys) {
  FileMap m;
  for (const char* k : keys) m[k] = ManifestEntry{1, std::string(32, '0')};
  return m;
}

// Takes a copy and sorts it, so that a test with several deletions does not depend on the order in
// which the directory is walked.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CleanOrphanedFiles, EmptyManifestDeletesEveryFileButNoDirectory) {
  TempDir t;
  write_file(t / "a.txt", "a");
  write_file(t / "sub" / "deep" / "b.txt", "b");
  auto deleted = clean_orphaned_files(t.path(), FileMap{});
  // Deleted files are reported relative to the root, with '/' between the parts.
  EXPECT_EQ(sorted(deleted), (std::vector<std::string>{"a.txt", "sub/deep/b.txt"}));
  EXPECT_FALSE(fs::exists(t / "a.txt"));
  EXPECT_TRUE(fs::is_directory(t / "sub" / "deep"));
}

TEST(CleanOrphanedFiles, StrayFileBesideAListedOne) {
  TempDir t;
  write_file(t / "sub" / "data.bin", "keep");
  write_file(t / "sub" / "extra.dat", "stray");
  auto deleted = clean_orphaned_files(t.path(), manifest({"sub/data.bin"}));
  EXPECT_EQ(deleted, (std::vector<std::string>{"sub/extra.dat"}));
  EXPECT_TRUE(fs::exists(t / "sub" / "data.bin"));
  EXPECT_TRUE(fs::is_directory(t / "sub"));
}

TEST(CleanOrphanedFiles, LetterCaseMatters) {
  TempDir t;
  write_file(t / "Data.bin", "x");
  // The listed name differs only in its first letter, so the file on disk counts as unlisted and
  // goes.
  auto deleted = clean_orphaned_files(t.path(), manifest({"data.bin"}));
  EXPECT_EQ(deleted, (std::vector<std::string>{"Data.bin"}));
}

TEST(CleanOrphanedFiles, LinksSurviveAndAreNotFollowed) {
  SKIP_ON_WINDOWS("the launcher makes no links there");
  TempDir t;
  fs::path dir = t / "install";
  write_file(dir / "listed.txt", "x");
  write_file(t / "outside" / "victim.txt", "v");
  fs::create_symlink("listed.txt", dir / "unlisted-link");
  // If the walk followed this link, victim.txt would be an unlisted file and would be deleted
  // outside the installation.
  fs::create_symlink(t / "outside", dir / "dir-link");
  auto deleted = clean_orphaned_files(dir, manifest({"listed.txt"}));
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(fs::is_symlink(dir / "unlisted-link"));
  EXPECT_TRUE(fs::exists(t / "outside" / "victim.txt"));
}

TEST(CleanOrphanedFiles, MissingDirectoryDeletesNothing) {
  TempDir t;
  // An absent root gives an empty list, not an exception.
  EXPECT_TRUE(clean_orphaned_files(t / "absent", FileMap{}).empty());
}

TEST(CleanOrphanedFiles, UndeletableFileIsSkippedSilently) {
  SKIP_ON_WINDOWS("a folder's permissions do not keep its files from removal");
  if (running_as_root()) GTEST_SKIP() << "running as root: directory permissions do not stop unlink";
  TempDir t;
  write_file(t / "locked" / "stuck.txt", "s");
  write_file(t / "free.txt", "f");
  // Without write permission the folder can still be listed and entered, but unlinking a file in
  // it fails.
  fs::permissions(t / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto deleted = clean_orphaned_files(t.path(), FileMap{});
  // Restored before the checks, so that the temporary directory can be removed whatever they find.
  fs::permissions(t / "locked", fs::perms::owner_all);
  EXPECT_EQ(deleted, (std::vector<std::string>{"free.txt"}));
  EXPECT_TRUE(fs::exists(t / "locked" / "stuck.txt"));
}

}  // namespace
