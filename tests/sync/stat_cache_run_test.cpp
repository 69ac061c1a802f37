// Whole runs with the installation record's stat cache: a settled
// installation is checked without reading it, damage through the file
// system is still found, and a run asked to hash everything trusts nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sync/run.hpp"
#include "net/http_client.hpp"
#include "support/cdn.hpp"
#include "sync/install_record.hpp"
#include "sync/stat_cache.hpp"
#include "support/file_times.hpp"
#include "sys/io.hpp"

namespace quarnel {
namespace {

using testing::Cdn;
using testing::EventLog;
using testsupport::md5_hex;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

using testing::client;

struct StatCacheRun : ::testing::Test {
  Cdn cdn;
  TempDir root;
  fs::path install = root.path() / "Quarnel" / "quarn";
  fs::path record = install_record_path(install);
  EventLog log;

  testing::Release release = testing::make_release({{"a.txt", "alpha file"}, {"data/b.bin", "bravo file"}});

  void SetUp() override { cdn.publish(release); }
  void TearDown() override { set_clock_for_tests({}); }

  // Everything on disk looks settled from now on, as at a later start.
  static void later() {
    set_clock_for_tests([] {
      struct timespec t;
      ::clock_gettime(CLOCK_REALTIME, &t);
      return (static_cast<std::int64_t>(t.tv_sec) + 10) * 1'000'000'000 + t.tv_nsec;
    });
  }

  DownloadOutcome sync(bool full_hash = false) {
    SyncOptions hooks;
    hooks.full_hash = full_hash;
    auto r = synchronise(log.app(), client(), cdn.base(), install, [] { return false; }, hooks);
    EXPECT_TRUE(r);
    return r ? *r : DownloadOutcome{outcome::Cancelled{}};
  }
  std::uint64_t record_inode() {
    auto st = sys::stat_at(AT_FDCWD, sys::path_text(record).c_str());
    EXPECT_TRUE(st);
    return st ? sys::identity_of(*st).inode : 0;
  }
  // Same length, modification time put back: only the change time moves.
  void damage_quietly(const fs::path& p) {
    const auto m = testsupport::mtime_of(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testsupport::overwrite_in_place(p, "X");
    testsupport::set_mtime(p, m);
  }
};

TEST_F(StatCacheRun, SettledStartsLeaveTheRecordAloneAndStillFindQuietDamage) {
  ASSERT_TRUE(std::holds_alternative<outcome::Completed>(sync()));
  auto fresh = read_install_record(install);
  ASSERT_TRUE(fresh && fresh->cache);
  EXPECT_EQ(fresh->cache->files.size(), 2u);  // stats of the post-extraction check

  later();
  ASSERT_TRUE(std::holds_alternative<outcome::UpToDate>(sync()));  // trust grows: rewritten
  const auto settled = record_inode();
  ASSERT_TRUE(std::holds_alternative<outcome::UpToDate>(sync()));
  EXPECT_EQ(record_inode(), settled);

  damage_quietly(install / "a.txt");
  EXPECT_TRUE(std::holds_alternative<outcome::Completed>(sync()));
  EXPECT_EQ(read_file(install / "a.txt"), "alpha file");
}

TEST_F(StatCacheRun, ASettledStartIsProvedFromTheRecordAlone) {
  ASSERT_TRUE(std::holds_alternative<outcome::Completed>(sync()));
  later();
  ASSERT_TRUE(std::holds_alternative<outcome::UpToDate>(sync()));
  auto record_now = read_install_record(install);
  ASSERT_TRUE(record_now);
  EXPECT_EQ(record_now->manifest_digest, md5_hex(release.manifest_json()));

  // The quick proof neither reads the manifest into a map nor asks the
  // guard that runs before changes; it reports what any current start does.
  int guarded = 0;
  auto run = [&] {
    SyncOptions hooks;
    hooks.before_changes = [&](const Manifest&) -> Result<void> {
      ++guarded;
      return {};
    };
    return synchronise(log.app(), client(), cdn.base(), install, [] { return false; }, hooks);
  };
  const std::size_t before = log.events().size();
  auto quick = run();
  ASSERT_TRUE(quick && std::holds_alternative<outcome::UpToDate>(*quick));
  EXPECT_EQ(guarded, 0);
  auto events = log.events();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].payload.dump(), R"({"received":0,"speed":0.0,"total":0})");
  EXPECT_EQ(events[before + 1].name, "download-complete");
  EXPECT_EQ(events[before + 1].payload["success"], true);

  // A new release is other bytes: the full check runs, and installs it.
  cdn.publish(testing::make_release({{"a.txt", "alpha file, patched"}, {"data/b.bin", "bravo file"}}));
  auto updated = run();
  ASSERT_TRUE(updated && std::holds_alternative<outcome::Completed>(*updated));
  EXPECT_EQ(guarded, 1);
  EXPECT_EQ(read_file(install / "a.txt"), "alpha file, patched");
}

TEST_F(StatCacheRun, FullHashTrustsNoRecord) {
  ASSERT_TRUE(std::holds_alternative<outcome::Completed>(sync()));
  later();
  ASSERT_TRUE(std::holds_alternative<outcome::UpToDate>(sync()));

  // A record that lies: it vouches for the damaged file's new stats. Only
  // something outside the launcher could write this, but a full hash must
  // not care what the record says.
  damage_quietly(install / "data" / "b.bin");
  auto st = sys::stat_at(AT_FDCWD, sys::path_text(install / "data" / "b.bin").c_str());
  ASSERT_TRUE(st);
  const FileStat now = file_stat(*st);
  Json json = Json::parse(read_file(record));
  for (auto& e : json["files"]) {
    if (e[0] == "data/b.bin") e = Json::array({e[0], e[1], now.size, now.mtime_ns, now.ctime_ns, now.device, now.inode, now.mode});
  }
  write_file(record, json.dump());

  EXPECT_TRUE(std::holds_alternative<outcome::UpToDate>(sync()));  // the lie is believed
  EXPECT_TRUE(std::holds_alternative<outcome::Completed>(sync(true)));
  EXPECT_EQ(read_file(install / "data" / "b.bin"), "bravo file");
}

TEST_F(StatCacheRun, RangedRepairKeepsTheStatsOfTheFilesItLeftAlone) {
  // Large enough that one small entry is far less than half the archive.
  std::string big(400 * 1024, '\0');
  std::mt19937 gen(7);
  for (auto& c : big) c = static_cast<char>(gen());
  cdn.publish(testing::make_release({{"a.txt", "alpha file"}, {"data/big.bin", big}}));
  cdn.ranges = true;
  ASSERT_TRUE(std::holds_alternative<outcome::Completed>(sync()));
  later();
  ASSERT_TRUE(std::holds_alternative<outcome::UpToDate>(sync()));

  damage_quietly(install / "a.txt");
  std::vector<std::string> notes;
  SyncOptions hooks;
  hooks.note = [&](const std::string& line) { notes.push_back(line); };
  auto repaired = synchronise(log.app(), client(), cdn.base(), install, [] { return false; }, hooks);
  ASSERT_TRUE(repaired && std::holds_alternative<outcome::Completed>(*repaired));
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_TRUE(notes[0].starts_with("ranged: ")) << notes[0];
  EXPECT_EQ(read_file(install / "a.txt"), "alpha file");

  // The untouched file is still vouched for, and the rewritten one is
  // recorded with the stat taken after it was written, so the manifest is
  // named and the next start needs no read.
  auto after = read_install_record(install);
  ASSERT_TRUE(after && after->cache);
  EXPECT_TRUE(after->cache->files.contains("data/big.bin"));
  EXPECT_TRUE(after->cache->files.contains("a.txt"));
  EXPECT_FALSE(after->manifest_digest.empty());
  ASSERT_TRUE(std::holds_alternative<outcome::UpToDate>(sync()));
  auto settled = read_install_record(install);
  ASSERT_TRUE(settled && settled->cache);
  EXPECT_TRUE(settled->cache->files.contains("a.txt"));
}

}  // namespace
}  // namespace quarnel
