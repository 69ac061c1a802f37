// The quick start check: it proves an installation current from its record
// only when nothing a full check would look at has moved, and never says
// "current" where the full check would not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "settled.hpp"
#include "support/file_times.hpp"
#include "disk_support.hpp"
#include "sync/plan.hpp"
#include "sync/install_record.hpp"
#include "sync/inventory.hpp"
#include "sync/settled_check.hpp"
#include "sync/stat_cache.hpp"
#include "sys/mapped_file.hpp"

namespace quarnel {
namespace {

using disktest::record_settled;
using disktest::TempDir;
using testsupport::md5_hex;
using testsupport::read_file;
using testsupport::write_file;

const std::string kDigest = md5_hex("the manifest's bytes");

struct SettledCheck : ::testing::Test {
  TempDir t;
  fs::path dir = t.path() / "quarn";
  Manifest manifest;

  void SetUp() override {
    write_file(dir / "a.txt", "alpha");
    write_file(dir / "data" / "b.bin", "bravo");
    write_file(dir / "data" / "deep" / "c.txt", "charlie");
    manifest.version = 1;
    manifest.files = read_local_files(dir);
    manifest.digest = kDigest;
  }

  // What a run that found the installation current leaves behind, as seen
  // at a later start (settled) or right after it wrote the files.
  void record_run(bool settled = true) {
    if (settled) return record_settled(dir, manifest);
    Inventory seen = take_inventory(dir, {.keep_stats = true});
    ASSERT_TRUE(write_install_record(dir, manifest, &seen));
  }
  bool quick(const fs::path& install, const std::string& digest = kDigest) {
    return record_proves_current(read_file(install_record_path(install)), install, digest);
  }
  // The full check with the record's cache, as a start without the quick
  // check makes it.
  bool full(const fs::path& install) {
    auto record = read_install_record(install);
    const StatCache* cache = record ? usable_cache(record->cache, install) : nullptr;
    Inventory seen = take_inventory(install, {.cache = cache});
    forget_lost_executables(seen.files, install, record);
    return !needs_update(manifest.files, seen.files);
  }
};

TEST_F(SettledCheck, ASettledUntouchedInstallationIsProvedCurrent) {
  record_run();
  EXPECT_TRUE(quick(dir));
  EXPECT_TRUE(quick(fs::path(dir.string() + "/")));
  // Files the manifest does not list make no update, here as in the full check.
  write_file(dir / "data" / "saved-settings.cfg", "player's own");
  EXPECT_TRUE(quick(dir));
  EXPECT_TRUE(full(dir));
}

TEST_F(SettledCheck, AnythingThatMovedSendsTheStartToTheFullCheck) {
  struct Case {
    const char* what;
    std::function<void(SettledCheck&)> change;
    std::string digest = kDigest;
  };
  auto same_size_same_mtime = [](const fs::path& p, const std::string& data) {
    const auto m = testsupport::mtime_of(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testsupport::overwrite_in_place(p, data);
    testsupport::set_mtime(p, m);
  };
  const std::vector<Case> cases = {
      {"another manifest", [](SettledCheck&) {}, md5_hex("another manifest")},
      {"content rewritten, size and modification time put back",
       [&](SettledCheck& s) { same_size_same_mtime(s.dir / "data" / "b.bin", "BRAVO"); }},
      {"a file removed", [](SettledCheck& s) { fs::remove(s.dir / "data" / "deep" / "c.txt"); }},
      {"a file replaced by a link to a copy",
       [](SettledCheck& s) {
         fs::rename(s.dir / "a.txt", s.t.path() / "a-copy.txt");
         fs::create_symlink(s.t.path() / "a-copy.txt", s.dir / "a.txt");
       }},
      {"a directory replaced by a link to the same files",
       [](SettledCheck& s) {
         fs::rename(s.dir / "data", s.t.path() / "data-moved");
         fs::create_symlink(s.t.path() / "data-moved", s.dir / "data");
       }},
      {"an executable bit changed",
       [](SettledCheck& s) { fs::permissions(s.dir / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"a record that lists fewer files than its manifest",
       [](SettledCheck& s) {
         Json json = Json::parse(read_file(install_record_path(s.dir)));
         json["files"].erase(0);
         write_file(install_record_path(s.dir), json.dump());
       }},
      {"a record of a run whose stats were not settled",
       [](SettledCheck& s) {
         fs::remove(install_record_path(s.dir));
         s.record_run(false);
       }},
      {"a record of an older version, without the manifest's digest",
       [](SettledCheck& s) {
         Json json = Json::parse(read_file(install_record_path(s.dir)));
         json.erase("manifest");
         json.erase("manifest_files");
         write_file(install_record_path(s.dir), json.dump());
       }},
      {"a record cut short",
       [](SettledCheck& s) {
         const std::string text = read_file(install_record_path(s.dir));
         write_file(install_record_path(s.dir), text.substr(0, text.size() - 40));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    // No links and no executable bit there.
    if (std::string_view(c.what).find("link") != std::string_view::npos ||
        std::string_view(c.what).find("executable") != std::string_view::npos) {
      continue;
    }
#endif
    fs::remove_all(t.path());
    SetUp();
    record_run();
    ASSERT_TRUE(quick(dir));
    c.change(*this);
    EXPECT_FALSE(quick(dir, c.digest));
  }
}

TEST_F(SettledCheck, NeverSaysCurrentWhereTheFullCheckWouldNot) {
  // Damage the full check finds must never pass the quick one; the quick one
  // may give up where the full one still finds the files current.
  record_run();
  ASSERT_TRUE(quick(dir) && full(dir));
  write_file(dir / "data" / "b.bin", "bravo, patched");
  EXPECT_FALSE(full(dir));
  EXPECT_FALSE(quick(dir));

  // A name the quick reader does not follow (it would need unescaping):
  // the full check still reads the record, and proves the files itself.
  // Windows names hold no character the record escapes.
#ifndef _WIN32
  fs::remove_all(t.path());
  write_file(dir / "say \"hi\".txt", "quoted");
  manifest.files = read_local_files(dir);
  record_run();
  EXPECT_FALSE(quick(dir));
  EXPECT_TRUE(full(dir));
#endif
}

TEST(SettledCheckRows, OnlySortedDistinctRowsCountTowardsTheManifest) {
  // Two files: the smallest installation where one row can stand in for
  // another. The full check (with or without the record) sees the truth.
  TempDir t;
  const fs::path dir = t.path() / "quarn";
  write_file(dir / "a.txt", "alpha");
  write_file(dir / "b.txt", "bravo");
  Manifest manifest;
  manifest.version = 1;
  manifest.files = read_local_files(dir);
  manifest.digest = kDigest;
  record_settled(dir, manifest);
  const fs::path path = install_record_path(dir);
  const Json written = Json::parse(read_file(path));
  ASSERT_EQ(written["files"].size(), 2u);
  ASSERT_EQ(written["manifest_files"], 2u);

  struct Case {
    const char* what;
    std::function<void(Json&)> damage;
    bool remove_b = false;
    bool current = false;  // what the quick check should say
  };
  const Case cases[] = {
      {"written again by a JSON library, members reordered", [](Json&) {}, false, true},
      {"b's row replaced by a's, b still there",
       [](Json& j) { j["files"][1] = j["files"][0]; }},
      {"rows in reverse order",
       [](Json& j) { std::swap(j["files"][0], j["files"][1]); }},
      // Last: it deletes b.
      {"b's row replaced by a's, b deleted",
       [](Json& j) { j["files"][1] = j["files"][0]; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json json = written;
    c.damage(json);
    write_file(path, json.dump());
    if (c.remove_b) fs::remove(dir / "b.txt");
    EXPECT_EQ(record_proves_current(read_file(path), dir, kDigest), c.current);
    if (c.remove_b) {
      auto record = read_install_record(dir);
      const StatCache* cache = record ? usable_cache(record->cache, dir) : nullptr;
      EXPECT_TRUE(needs_update(manifest.files, take_inventory(dir, {.cache = cache}).files));
    }
  }
}

TEST_F(SettledCheck, ARecordMovedBesideAnotherInstallationProvesNothingThere) {
  record_run();
  const fs::path other = t.path() / "other";
  fs::copy(dir, other, fs::copy_options::recursive);
  fs::copy_file(install_record_path(dir), install_record_path(other));
  EXPECT_FALSE(quick(other));
}

TEST(MappedFile, MapsWholeFilesAndRefusesWhatIsNotOne) {
  TempDir t;
  write_file(t.path() / "text", "hello, record");
  write_file(t.path() / "empty", "");
  auto text = sys::MappedFile::open(t.path() / "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), "hello, record");
  sys::MappedFile moved = std::move(*text);
  EXPECT_EQ(moved.view(), "hello, record");
  EXPECT_TRUE(text->view().empty());

  auto empty = sys::MappedFile::open(t.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->view().empty());
  auto missing = sys::MappedFile::open(t.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  EXPECT_FALSE(sys::MappedFile::open(t.path()));
}

}  // namespace
}  // namespace quarnel
