// The stat cache: what it lets the inventory skip, the changes it never
// hides, and the installation record that carries it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <thread>

#include "settled.hpp"
#include "disk_support.hpp"
#include "sync/install_record.hpp"
#include "sync/inventory.hpp"
#include "sync/stat_cache.hpp"
#include "support/file_times.hpp"
#include "sys/io.hpp"

namespace quarnel {
namespace {

using disktest::ClockAhead;
using disktest::record_settled;
using disktest::TempDir;
using testsupport::md5_hex;
using testsupport::read_file;
using testsupport::write_file;

const std::string kMarker(32, '0');  // a digest no test file has

using testsupport::mtime_of;
using testsupport::overwrite_in_place;
using testsupport::set_mtime;

std::map<std::string, std::pair<std::uint64_t, std::string>> digests(const FileMap& files) {
  std::map<std::string, std::pair<std::uint64_t, std::string>> out;
  for (const auto& [path, entry] : files) out[path] = {entry.size, entry.hash};
  return out;
}

struct StatCacheTest : ::testing::Test {
  TempDir t;
  fs::path dir = t.path() / "quarn";

  // The cache a run leaves when it found `manifest` installed, read at a
  // later start.
  StatCache remembered(const FileMap& manifest, std::uint32_t version = 1) {
    ClockAhead later;
    Inventory seen = take_inventory(dir, {.keep_stats = true});
    return cache_from(dir, version, manifest, seen.files, seen.stats);
  }
  FileMap with(const StatCache& cache) { return take_inventory(dir, {.cache = &cache}).files; }
};

TEST_F(StatCacheTest, SettledUnchangedFilesAreNotReadAndTheResultEqualsAFullHash) {
  write_file(dir / "a.txt", "alpha");
  write_file(dir / "sub" / "b.bin", "bravo");
  const FileMap full = read_local_files(dir);
  StatCache cache = remembered(full);
  ASSERT_EQ(cache.files.size(), 2u);
  EXPECT_EQ(digests(with(cache)), digests(full));

  // Proof that the digest came from the cache rather than the file.
  cache.files.at("a.txt").hash = kMarker;
  FileMap seen = with(cache);
  EXPECT_EQ(seen.at("a.txt").hash, kMarker);
  EXPECT_EQ(seen.at("a.txt").size, 5u);
  EXPECT_EQ(seen.at("sub/b.bin").hash, md5_hex("bravo"));
}

TEST_F(StatCacheTest, EveryChangeThroughTheFileSystemIsReadAgain) {
  const std::string before = "original content";
  const std::string after = "ORIGINAL CONTENT";  // same length
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool gone = false;
  };
  const Case cases[] = {
      {"rewritten in place, same size, modification time restored",
       [&](const fs::path& p) {
         auto m = mtime_of(p);
         overwrite_in_place(p, after);
         set_mtime(p, m);
       }},
      {"replaced by another inode, same size, modification time restored",
       [&](const fs::path& p) {
         auto m = mtime_of(p);
         fs::path other = p.parent_path() / "other.tmp";
         write_file(other, after);
         set_mtime(other, m);
         fs::rename(other, p);
       }},
      {"truncated and rewritten, modification time restored",
       [&](const fs::path& p) {
         auto m = mtime_of(p);
         write_file(p, after);
         set_mtime(p, m);
       }},
      {"deleted", [&](const fs::path& p) { fs::remove(p); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    write_file(dir / "f.txt", before);
    StatCache cache = remembered(read_local_files(dir));
    ASSERT_EQ(cache.files.size(), 1u);
    cache.files.at("f.txt").hash = kMarker;
    // Past the file system's timestamp tick, so the change moves the change time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(dir / "f.txt");
    FileMap seen = with(cache);
    if (c.gone) {
      EXPECT_FALSE(seen.contains("f.txt"));
    } else {
      ASSERT_TRUE(seen.contains("f.txt"));
      EXPECT_EQ(seen.at("f.txt").hash, md5_hex(after));
    }
  }
}

TEST_F(StatCacheTest, FilesChangedShortlyBeforeTheStatsWereTakenAreRead) {
  write_file(dir / "recent.txt", "recent");
  write_file(dir / "old-looking.txt", "old mtime, new ctime");
  set_mtime(dir / "old-looking.txt", {1'000'000'000, 0});
  // Taken with the real clock: both change times lie within the slack.
  Inventory seen = take_inventory(dir, {.keep_stats = true});
  StatCache cache = cache_from(dir, 1, seen.files, seen.files, seen.stats);
  ASSERT_EQ(cache.files.size(), 2u);
  for (auto& [path, known] : cache.files) known.hash = kMarker;
  FileMap again = with(cache);
  EXPECT_EQ(again.at("recent.txt").hash, md5_hex("recent"));
  EXPECT_EQ(again.at("old-looking.txt").hash, md5_hex("old mtime, new ctime"));
}

TEST_F(StatCacheTest, OnlyFilesThatMatchTheManifestAreRemembered) {
  write_file(dir / "good.txt", "good");
  write_file(dir / "damaged.txt", "damaged");
  write_file(dir / "unlisted.txt", "unlisted");
  FileMap manifest{{"good.txt", {4, md5_hex("good")}},
                   {"damaged.txt", {7, md5_hex("as released")}},
                   {"missing.txt", {1, md5_hex("m")}}};
  StatCache cache = remembered(manifest);
  ASSERT_EQ(cache.files.size(), 1u);
  EXPECT_EQ(cache.files.at("good.txt").hash, md5_hex("good"));
}

TEST_F(StatCacheTest, RecordNamesItsInstallationAndRelease) {
  write_file(dir / "a.txt", "alpha");
  Manifest manifest;
  manifest.version = 3;
  manifest.files = read_local_files(dir);
  record_settled(dir, manifest);
  auto record = read_install_record(dir);
  ASSERT_TRUE(record && record->cache);
  EXPECT_EQ(record->version, 3u);
  EXPECT_EQ(record->cache->version, 3u);
  EXPECT_EQ(record->cache->files.size(), 1u);
  EXPECT_EQ(record->cache->files.at("a.txt").hash, md5_hex("alpha"));

  for (const std::string& spelled : {dir.string(), dir.string() + "/", dir.string() + "/.",
                                     (t.path() / "x" / ".." / "quarn").string()}) {
    EXPECT_NE(usable_cache(record->cache, spelled), nullptr) << spelled;
  }
  EXPECT_EQ(usable_cache(record->cache, t.path() / "elsewhere" / "quarn"), nullptr);
  // The same record moved beside another installation describes another one.
  fs::copy_file(install_record_path(dir), install_record_path(t.path() / "quarn2"));
  EXPECT_EQ(usable_cache(read_install_record(t.path() / "quarn2")->cache, t.path() / "quarn2"), nullptr);
}

TEST_F(StatCacheTest, EverySpellingOfTheInstallationKeepsLockRecordAndTempBesideIt) {
  const fs::path parent = t.path();
  const fs::path cwd = fs::current_path();
  struct Case {
    fs::path spelled;
    fs::path normal;  // what every derived path is beside
  };
  const Case cases[] = {
      {parent / "quarn", parent / "quarn"},
      {parent.string() + "/quarn/", parent / "quarn"},
      {parent.string() + "/quarn//", parent / "quarn"},
      {parent / "quarn" / ".", parent / "quarn"},
      {parent / "x" / ".." / "quarn", parent / "quarn"},
      {parent / "." / "quarn" / "", parent / "quarn"},
      {"quarn/.", "quarn"},
      {"x/../quarn/", "quarn"},
      {".", cwd},
      {"quarn/..", cwd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelled.string());
    EXPECT_EQ(normal_install_dir(c.spelled), c.normal);
    EXPECT_EQ(install_lock_path(c.spelled), fs::path(c.normal.string() + ".lock"));
    EXPECT_EQ(install_record_path(c.spelled), fs::path(c.normal.string() + ".installed.json"));
    if (c.normal.has_parent_path()) {
      EXPECT_EQ(temp_dir_for(c.spelled), c.normal.parent_path() / "temp");
    }
    EXPECT_EQ(install_key(c.spelled), fs::absolute(c.normal).generic_string());
  }

  // Taking the lock and recording through "quarn/." leave nothing inside.
  write_file(dir / "a.txt", "alpha");
  Manifest manifest;
  manifest.version = 1;
  manifest.files = read_local_files(dir);
  const fs::path dotted = dir / ".";
  {
    auto lock = InstallLock::acquire(dotted);
    ASSERT_TRUE(lock) << lock.error();
  }
  ClockAhead later;
  Inventory seen = take_inventory(dotted, {.keep_stats = true});
  ASSERT_TRUE(write_install_record(dotted, manifest, &seen));
  EXPECT_EQ(digests(read_local_files(dir)), digests(manifest.files));
  EXPECT_TRUE(fs::exists(parent / "quarn.lock"));
  auto record = read_install_record(dir);
  ASSERT_TRUE(record && record->cache);
  EXPECT_EQ(record->cache->installation, dir.generic_string());
}

TEST_F(StatCacheTest, RememberedDigestsServeTheNextRelease) {
  write_file(dir / "same.txt", "unchanged between releases");
  write_file(dir / "sub" / "also-same.bin", "also unchanged");
  write_file(dir / "changed.txt", "release one");
  Manifest one;
  one.version = 1;
  one.files = read_local_files(dir);
  record_settled(dir, one);

  // Release 2 changes one file, and the run that installs it has written it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(dir / "changed.txt", "release two!");
  Manifest two = one;
  two.version = 2;
  two.files.at("changed.txt") = {12, md5_hex("release two!")};

  ClockAhead later;
  auto record = read_install_record(dir);
  ASSERT_TRUE(record && record->version == 1u);
  const StatCache* cache = usable_cache(record->cache, dir);
  ASSERT_NE(cache, nullptr);
  // Proof that the unchanged files' digests come from the cache rather than
  // their content: the remembered ones are replaced by a marker.
  StatCache marked = *cache;
  for (auto& [path, known] : marked.files) known.hash = kMarker;
  FileMap seen = with(marked);
  EXPECT_EQ(seen.at("same.txt").hash, kMarker);
  EXPECT_EQ(seen.at("sub/also-same.bin").hash, kMarker);
  EXPECT_EQ(seen.at("changed.txt").hash, md5_hex("release two!"));

  // Recorded for release 2: every file, each with release 2's digest.
  Inventory checked = take_inventory(dir, {.cache = cache, .keep_stats = true});
  EXPECT_EQ(digests(checked.files), digests(two.files));
  ASSERT_TRUE(write_install_record(dir, two, &checked));
  auto next = read_install_record(dir);
  ASSERT_TRUE(next && next->cache);
  EXPECT_EQ(next->version, 2u);
  ASSERT_EQ(next->cache->files.size(), 3u);
  for (const auto& [path, known] : next->cache->files) EXPECT_EQ(known.hash, two.files.at(path).hash) << path;

  // Written for a manifest that the cached digest contradicts, the file is
  // not remembered, and the record does not name that manifest.
  Manifest three = two;
  three.version = 3;
  three.digest = md5_hex("manifest three");
  three.files.at("same.txt").hash = md5_hex("what release 3 ships");
  Inventory again = take_inventory(dir, {.cache = &*next->cache, .keep_stats = true});
  ASSERT_TRUE(write_install_record(dir, three, &again));
  auto third = read_install_record(dir);
  ASSERT_TRUE(third && third->cache);
  EXPECT_FALSE(third->cache->files.contains("same.txt"));
  EXPECT_EQ(third->cache->files.size(), 2u);
  EXPECT_TRUE(third->manifest_digest.empty());
}

TEST_F(StatCacheTest, DamagedOrOldRecordsGiveNoCache) {
  write_file(dir / "a.txt", "alpha");
  write_file(dir / "b.txt", "bravo");
  Manifest manifest;
  manifest.version = 1;
  manifest.files = read_local_files(dir);
  record_settled(dir, manifest);
  const fs::path path = install_record_path(dir);
  const std::string good = read_file(path);

  // Cut short: not a record at all.
  write_file(path, good.substr(0, good.size() / 2));
  EXPECT_FALSE(read_install_record(dir));

  // One malformed entry: that file is not vouched for, the other still is.
  Json json = Json::parse(good);
  ASSERT_EQ(json["files"].size(), 2u);
  json["files"][0] = Json::array({json["files"][0][0], "not a stat"});
  const std::string dropped = json["files"][0][0].get<std::string>();
  write_file(path, json.dump());
  auto partial = read_install_record(dir);
  ASSERT_TRUE(partial && partial->cache);
  EXPECT_EQ(partial->cache->files.size(), 1u);
  EXPECT_FALSE(partial->cache->files.contains(dropped));

  // Written before stats were kept: a record, but no cache.
  write_file(path, R"({"version": 1, "executables": []})");
  auto old = read_install_record(dir);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->version, 1u);
  EXPECT_FALSE(old->cache);
  EXPECT_EQ(usable_cache(old->cache, dir), nullptr);
}

TEST_F(StatCacheTest, RecordIsRewrittenOnlyWhenTheNextRunCouldTrustMore) {
  write_file(dir / "a.txt", "alpha");
  Manifest manifest;
  manifest.version = 1;
  manifest.files = read_local_files(dir);
  const fs::path path = install_record_path(dir);
  auto inode = [&] {
    auto st = sys::stat_at(AT_FDCWD, sys::path_text(path).c_str());
    EXPECT_TRUE(st);
    return st ? sys::identity_of(*st).inode : 0;
  };
  // Each write replaces the file, so a new inode shows a rewrite.
  auto run = [&](bool later) {
    std::optional<ClockAhead> clock;
    if (later) clock.emplace();
    auto record = read_install_record(dir);
    const StatCache* cache = record ? usable_cache(record->cache, dir) : nullptr;
    Inventory seen = take_inventory(dir, {.cache = cache, .keep_stats = true});
    ASSERT_TRUE(write_install_record(dir, manifest, &seen));
  };
  run(false);
  auto first = inode();
  run(false);  // the file is still too fresh to trust: written again
  auto second = inode();
  EXPECT_NE(first, second);
  run(true);  // now settled: trust grows, written again
  auto third = inode();
  EXPECT_NE(second, third);
  run(true);  // nothing new to trust: left alone
  EXPECT_EQ(inode(), third);
}

}  // namespace
}  // namespace quarnel
