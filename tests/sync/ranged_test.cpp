// Updates that fetch only the changed entries of the archive, and transfers
// that continue where a cut one stopped.
#include <gtest/gtest.h>

#include <set>

#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "sync/run.hpp"
#include "net/http_client.hpp"
#include "sync/disk_space.hpp"
#include "sync/progress.hpp"
#include "sync/install.hpp"
#include "sync/install_record.hpp"
#include "sync/stat_cache.hpp"
#include "sync/partial_archive.hpp"
#include "support/cdn.hpp"
#include "support/file_reads.hpp"

namespace quarnel {
namespace {

using testing::Cdn;
using testing::EventLog;
using testing::Release;
using testing::TempDir;

using testing::client;

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A release with symbolic links too (zip -y stores them as links). On
// Windows, where zip cannot be started and links are not installed, the
// test program writes the archive and takes no links.
Release pack(const std::map<std::string, std::string>& files, const std::map<std::string, std::string>& links = {}) {
#ifdef _WIN32
  if (!links.empty()) std::abort();
  Release r = testing::make_release(files);
  return r;
#else
  TempDir work;
  testing::install_files(work.path() / "src", files);
  for (const auto& [path, target] : links) {
    fs::create_directories((work.path() / "src" / path).parent_path());
    fs::create_symlink(target, work.path() / "src" / path);
  }
  std::string command = "cd '" + (work.path() / "src").string() + "' && zip -qrXy ../a.zip . >/dev/null";
  if (std::system(command.c_str()) != 0) std::abort();
  Release r;
  r.files = files;
  r.archive = testing::read_file(work.path() / "a.zip");
  r.manifest.version = 7;
  for (const auto& [path, content] : files) r.manifest.files[path] = ManifestEntry{content.size(), testing::md5_hex(content)};
  r.manifest.archive = ArchiveEntry{"client.zip", r.archive.size(), testing::md5_hex(r.archive)};
  return r;
#endif
}

// Two large incompressible files that never change, so a whole archive is
// easy to tell from a patch, and a few small ones that do.
std::map<std::string, std::string> base_files() {
  return {{"big/a.bin", noise(300'000, 1)},
          {"big/b.bin", noise(300'000, 2)},
          {"quarn", "#!/bin/sh\necho game\n"},
          {"data/things.txt", "things, release 1"},
          {"data/old.txt", "only in release 1"}};
}

struct RangedTest : ::testing::Test {
  Cdn cdn;
  TempDir root;
  fs::path install = root.path() / "Quarnel" / "quarn";
  fs::path temp = root.path() / "Quarnel" / "temp";
  EventLog log;
  std::vector<std::string> notes;

  Result<DownloadOutcome> sync(bool running = false, bool whole = false, std::stop_token stop = {}) {
    SyncOptions hooks;
    hooks.whole_archive = whole;
    hooks.stop = stop;
    hooks.note = [this](const std::string& line) { notes.push_back(line); };
    return synchronise(log.app(), client(), cdn.base(), install, [running] { return running; }, hooks);
  }
  // Release 1 installed; release 2, which changes one small file, served
  // with Range requests answered. Both releases, in that order.
  std::pair<Release, Release> one_file_changed_since_installed() {
    Release r1 = pack(base_files());
    testing::install_files(install, r1.files);
    auto files = base_files();
    files["data/things.txt"] = "things, release 2";
    Release r2 = pack(files);
    cdn.publish(r2);
    cdn.ranges = true;
    return {std::move(r1), std::move(r2)};
  }
  // The update a run stages while the game runs; nothing when it did not.
  std::optional<StagedUpdate> staged_while_the_game_runs() {
    auto result = sync(/*running=*/true);
    EXPECT_TRUE(result.has_value()) << result.error();
    auto* staged = result ? std::get_if<outcome::Staged>(&*result) : nullptr;
    if (!staged) return std::nullopt;
    return std::move(staged->update);
  }
  void expect_installed(const Release& r) {
    for (const auto& [path, content] : r.files) EXPECT_EQ(testing::read_file(install / path), content) << path;
  }
  // Whether the progress reports (of a transfer, not the up-to-date one) say
  // that only changes travel: {true}, {false} or both.
  std::set<bool> changes_said() {
    std::set<bool> said;
    for (const auto& e : log.named("download-progress")) {
      if (e.payload["total"] != 0) said.insert(e.payload.value("changes", false));
    }
    return said;
  }
  // Progress counts this run's bytes: it never goes back within a run.
  void expect_progress_never_backwards() {
    std::uint64_t last = 0;
    for (const auto& e : log.named("download-progress")) {
      auto received = e.payload["received"].get<std::uint64_t>();
      EXPECT_GE(received, last);
      last = received;
    }
  }
};

struct Change {
  const char* name;
  std::map<std::string, std::string> files;  // release 2
  std::map<std::string, std::string> links1, links2;
};

TEST_F(RangedTest, OnlyTheChangedEntriesTravelAndTheInstallationMatches) {
  auto changed = base_files();
  changed["data/things.txt"] = "things, release 2";
  auto added = base_files();
  added["data/new.txt"] = "new in release 2";
  auto removed = base_files();
  removed.erase("data/old.txt");  // alone it needs no update: an orphan
  removed["data/things.txt"] = "things, release 2";
  const std::vector<Change> changes = {
      {"one file", changed, {}, {}},
      {"new file", added, {}, {}},
      {"removed file", removed, {}, {}},
      {"link", base_files(), {{"lib/current", "../data"}}, {{"lib/current", "../big"}}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (!c.links1.empty() || !c.links2.empty()) continue;  // links are not installed on Windows
#endif
    fs::remove_all(root.path() / "Quarnel");
    notes.clear();
    Release r1 = pack(base_files(), c.links1);
    Release r2 = pack(c.files, c.links2);
    testing::install_files(install, r1.files);
    for (const auto& [path, target] : c.links1) {
      fs::create_directories((install / path).parent_path());
      fs::create_symlink(target, install / path);
    }
    // The link changed but no listed file did: make one stale so an update runs.
    if (c.links1 != c.links2) testing::write_file(install / "data/things.txt", "stale");
    cdn.publish(r2);
    cdn.ranges = true;
    cdn.archive_bytes = 0;

    auto result = sync();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*result));
    expect_installed(r2);
    EXPECT_EQ(fs::exists(install / "data/old.txt"), r2.files.contains("data/old.txt"));
    for (const auto& [path, target] : c.links2) EXPECT_EQ(fs::read_symlink(install / path), target);
    // Neither large file came over the wire: the end records, the directory
    // and a few small entries did.
    EXPECT_LT(cdn.archive_bytes.load(), 120'000u) << "of " << r2.archive.size();
    for (const auto& range : cdn.archive_ranges()) EXPECT_FALSE(range.empty());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("ranged: ")) << notes[0];
    EXPECT_EQ(changes_said(), std::set<bool>{true}) << "the page says it downloads only changes";
    EXPECT_FALSE(fs::exists(temp));
    auto complete = log.named("download-complete");
    ASSERT_FALSE(complete.empty());
    EXPECT_EQ(complete.back().payload["success"], true);
  }
}

// The end records are looked for in the archive's last few KiB first; a
// comment that pushes them further back costs a second look, not the
// ranged update.
TEST_F(RangedTest, EndRecordsBehindALongCommentAreFoundToo) {
  for (std::size_t comment : {0u, 3'000u, 20'000u, 65'535u}) {
    SCOPED_TRACE(comment);
    fs::remove_all(root.path() / "Quarnel");
    notes.clear();
    auto [r1, r2] = one_file_changed_since_installed();
    // Info-ZIP's archive has no ZIP64 records: the end record is its last 22
    // bytes, the comment's length their last two.
    r2.archive[r2.archive.size() - 2] = static_cast<char>(comment & 0xff);
    r2.archive[r2.archive.size() - 1] = static_cast<char>(comment >> 8);
    r2.archive += std::string(comment, 'c');
    r2.manifest.archive = ArchiveEntry{"client.zip", r2.archive.size(), testing::md5_hex(r2.archive)};
    cdn.publish(r2);
    cdn.archive_bytes = 0;
    auto result = sync();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*result));
    expect_installed(r2);
    ASSERT_FALSE(notes.empty());
    EXPECT_TRUE(notes[0].starts_with("ranged: ")) << notes[0];
    // Neither large file travelled; without a comment, neither did 64 KiB
    // of tail.
    EXPECT_LT(cdn.archive_bytes.load(), comment == 0 ? 8'000u : 120'000u) << "of " << r2.archive.size();
  }
}

// Every reason to doubt the ranged path ends in the whole archive, with the
// same installation and no failure reported.
TEST_F(RangedTest, FallsBackToTheWholeArchive) {
  Release r1 = pack(base_files());
  auto files2 = base_files();
  files2["data/things.txt"] = "things, release 2";
  Release r2 = pack(files2);
  auto both_big = base_files();
  both_big["big/a.bin"] = noise(300'000, 3);
  both_big["big/b.bin"] = noise(300'000, 4);
  Release r3 = pack(both_big);

  // The corrupted copy differs in the changed entry's data only.
  std::string corrupted = r2.archive;
  auto at = corrupted.find("data/things.txt");
  ASSERT_NE(at, std::string::npos);
  corrupted[at + 15 + 4] ^= 0x55;  // past the name, inside the compressed bytes

  struct Case {
    const char* name;
    const Release* release;
    std::function<void(const httplib::Request&, httplib::Response&)> serve;  // empty: publish's own
    bool ranges;
  };
  const std::string good = r2.archive;
  const std::vector<Case> cases = {
      {"server ignores Range", &r2, {}, false},
      {"Content-Range total is not archive.size", &r2,
       [good](const httplib::Request& req, httplib::Response& res) {
         if (!req.has_header("Range")) return res.set_content(good, "application/zip");
         res.status = 206;
         res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", good.size() - 10, good.size() - 1, good.size() + 1));
         res.set_content(good.substr(good.size() - 10), "application/zip");
       },
       false},
      {"corrupted entry", &r2,
       [good, corrupted](const httplib::Request& req, httplib::Response& res) {
         res.set_content(req.has_header("Range") ? corrupted : good, "application/zip");
       },
       true},
      {"more than half the archive", &r3, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path() / "Quarnel");
    notes.clear();
    testing::install_files(install, r1.files);
    cdn.publish(*c.release);
    if (c.serve) cdn.on_archive(c.serve);
    cdn.ranges = c.ranges;
    const int before = cdn.archive_requests.load();

    auto result = sync();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*result));
    expect_installed(*c.release);
    auto ranges = cdn.archive_ranges();
    ASSERT_GT(ranges.size(), static_cast<std::size_t>(before) + 1);
    EXPECT_EQ(ranges.back(), "") << "the last request is the plain GET";
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), "whole archive");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(log.named("download-complete").back().payload["errors"].size(), 0u);
  }
}

TEST_F(RangedTest, WholeArchiveFlagNeverAsksForRanges) {
  auto [r1, r2] = one_file_changed_since_installed();
  auto result = sync(false, /*whole=*/true);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*result));
  expect_installed(r2);
  EXPECT_EQ(cdn.archive_ranges(), std::vector<std::string>{""});
  EXPECT_EQ(notes, std::vector<std::string>{"whole archive"});
  EXPECT_EQ(changes_said(), std::set<bool>{false});
}

// A plain GET that breaks off after half the archive; ranged GETs answered
// normally (or with `range_status` when it is set).
void cut_plain_requests_at_half(Cdn& cdn, const std::string& archive, int range_status = 0) {
  cdn.on_archive([archive, range_status](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range")) {
      if (range_status) res.status = range_status;
      else res.set_content(archive, "application/zip");
      return;
    }
    res.set_content_provider(archive.size(), "application/zip",
                             [archive](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= archive.size() / 2) return false;
                               return sink.write(archive.data() + offset, archive.size() / 2 - offset);
                             });
  });
}

TEST_F(RangedTest, ACutTransferContinuesInTheNextAttempt) {
  Release r = pack(base_files());
  cdn.publish(r);
  cdn.ranges = true;
  cut_plain_requests_at_half(cdn, r.archive);

  auto result = sync();
  ASSERT_TRUE(result.has_value()) << result.error();
  if (auto* f = std::get_if<outcome::Failed>(&*result)) FAIL() << f->complete.errors[0];
  ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*result));
  expect_installed(r);
  auto ranges = cdn.archive_ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], fmt::format("bytes={}-", r.archive.size() / 2));
  EXPECT_EQ(notes, (std::vector<std::string>{"whole archive", fmt::format("resumed at {}", human_size(r.archive.size() / 2))}));
  expect_progress_never_backwards();
  EXPECT_EQ(log.named("download-progress").back().payload["received"], r.archive.size());
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(RangedTest, ACutTransferContinuesAfterARestartUnlessTheArchiveChanged) {
  Release r = pack(base_files());
  for (bool validator_changes : {false, true}) {
    SCOPED_TRACE(validator_changes ? "validator changed" : "same validator");
    fs::remove_all(root.path() / "Quarnel");
    notes.clear();
    cdn.set_etag("\"v1\"");
    cdn.publish(r);
    cdn.ranges = true;
    // The first run never gets past half: every attempt fails.
    cut_plain_requests_at_half(cdn, r.archive, 503);
    auto first = sync();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<outcome::Failed>(*first));
    ASSERT_TRUE(fs::exists(temp / "client.zip"));
    ASSERT_TRUE(fs::exists(temp / "client.zip.ranges.json"));

    // A later run, as after a restart, with the server well again.
    cdn.publish(r);
    if (validator_changes) cdn.set_etag("\"v2\"");
    cdn.archive_bytes = 0;
    const auto before = cdn.archive_ranges().size();
    auto second = sync();
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*second));
    expect_installed(r);
    auto ranges = cdn.archive_ranges();
    ASSERT_EQ(ranges.size(), before + 1);
    EXPECT_EQ(ranges.back(), fmt::format("bytes={}-", r.archive.size() / 2));
    if (validator_changes) {
      EXPECT_EQ(cdn.archive_bytes.load(), r.archive.size()) << "a 200 starts again from zero";
      EXPECT_EQ(notes.back(), "whole archive");
    } else {
      EXPECT_EQ(cdn.archive_bytes.load(), r.archive.size() - r.archive.size() / 2);
      EXPECT_EQ(notes.back(), fmt::format("resumed at {}", human_size(r.archive.size() / 2)));
    }
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST_F(RangedTest, AStagedRangedUpdateIsAppliedAfterTheGameCloses) {
  auto [r1, r2] = one_file_changed_since_installed();

  auto result = sync(/*running=*/true);
  ASSERT_TRUE(result.has_value()) << result.error();
  auto* staged = std::get_if<outcome::Staged>(&*result);
  ASSERT_NE(staged, nullptr);
  EXPECT_FALSE(staged->update.entries.empty());
  EXPECT_LT(cdn.archive_bytes.load(), 120'000u);
  expect_installed(r1);  // untouched while the game runs

  auto done = apply_staged_update(log.app(), std::move(staged->update), install).value();
  EXPECT_TRUE(done.success) << (done.errors.empty() ? "" : done.errors[0]);
  expect_installed(r2);
  EXPECT_FALSE(fs::exists(install / "data/old.txt") && !r2.files.contains("data/old.txt"));
  EXPECT_FALSE(fs::exists(temp));
}

// A file changed between the staging and "Apply Update" is not one the
// staged entries write: the apply checks the installation again and fetches
// it too, rather than reporting success over a wrong file.
TEST_F(RangedTest, AFileChangedBeforeAStagedRangedUpdateIsAppliedEndsCorrect) {
  auto [r1, r2] = one_file_changed_since_installed();
  auto staged = staged_while_the_game_runs();
  ASSERT_TRUE(staged);
  testing::write_file(install / "quarn", "damaged while the game ran");
  cdn.archive_bytes = 0;

  auto done = apply_staged_update(log.app(), std::move(*staged), install, {&client(), cdn.base()});
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->success) << (done->errors.empty() ? "" : done->errors[0]);
  expect_installed(r2);
  // Only the damaged file's entry travelled; the staged one was held.
  EXPECT_GT(cdn.archive_bytes.load(), 0u);
  EXPECT_LT(cdn.archive_bytes.load(), 120'000u);
  for (const auto& range : cdn.archive_ranges()) EXPECT_FALSE(range.empty());
  EXPECT_FALSE(fs::exists(temp));
}

// A staged ranged update leaves a record with every file's stat and the
// manifest's digest: a later start reads only what the update wrote (those
// stats were taken as the files were written, so they are not settled yet),
// and the start after that proves the installation current from the record.
TEST_F(RangedTest, AStagedRangedUpdateLeavesARecordThatLeadsToTheQuickPath) {
  auto [r1, r2] = one_file_changed_since_installed();
  // Release 1 was installed well before the update: its files' times lie
  // more than two seconds before the stats the update records.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  auto staged = staged_while_the_game_runs();
  ASSERT_TRUE(staged);
  auto done = apply_staged_update(log.app(), std::move(*staged), install, {&client(), cdn.base()});
  ASSERT_TRUE(done.has_value() && done->success);

  auto record = read_install_record(install);
  ASSERT_TRUE(record && record->cache);
  EXPECT_EQ(record->cache->files.size(), r2.files.size());
  EXPECT_EQ(record->manifest_digest, testing::md5_hex(r2.manifest_json()));

  set_clock_for_tests([] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                                std::chrono::seconds(10))
        .count();
  });
  int looked = 0;
  SyncOptions hooks;
  hooks.before_changes = [&](const Manifest&) -> Result<void> {
    ++looked;
    return {};
  };
  const int requests = cdn.archive_requests.load();
  // The written file is older than two seconds at the first later start: it
  // alone is read, and the rewritten record now vouches for everything.
  Result<DownloadOutcome> a;
  int files_read = 0;
  {
    testing::FileReads reads(install.string());
    a = synchronise(log.app(), client(), cdn.base(), install, [] { return false; }, hooks);
    files_read = reads.count();
  }
  auto b = synchronise(log.app(), client(), cdn.base(), install, [] { return false; }, hooks);
  set_clock_for_tests({});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::holds_alternative<outcome::UpToDate>(*a));
  EXPECT_TRUE(std::holds_alternative<outcome::UpToDate>(*b));
  EXPECT_EQ(files_read, 1);
  EXPECT_EQ(looked, 1) << "the second start does not read the manifest into a map";
  EXPECT_EQ(cdn.archive_requests.load(), requests);
}

TEST(RangeSet, KeepsDisjointSortedRanges) {
  RangeSet s;
  s.add({10, 20});
  s.add({30, 40});
  s.add({20, 25});  // touches: merges
  s.add({5, 8});
  EXPECT_EQ(s.ranges(), (std::vector<ByteRange>{{5, 8}, {10, 25}, {30, 40}}));
  EXPECT_EQ(s.missing({0, 50}), (std::vector<ByteRange>{{0, 5}, {8, 10}, {25, 30}, {40, 50}}));
  EXPECT_EQ(s.missing({12, 24}), std::vector<ByteRange>{});
  EXPECT_EQ(s.prefix(), 0u);
  s.add({0, 6});
  EXPECT_EQ(s.prefix(), 8u);
  EXPECT_EQ(s.total(), 8u + 15u + 10u);
  s.add({7, 45});
  EXPECT_EQ(s.ranges(), (std::vector<ByteRange>{{0, 45}}));
}

TEST(PartialArchive, ASidecarForAnotherArchiveIsDiscarded) {
  TempDir dir;
  ArchiveEntry a{"client.zip", 100, std::string(32, 'a')};
  testing::write_file(dir.path() / "client.zip", std::string(100, 'x'));
  auto p = PartialArchive::open(dir.path(), a);
  p.set_validator("\"e\"");
  p.add({0, 60});
  ASSERT_TRUE(p.save());
  EXPECT_EQ(PartialArchive::open(dir.path(), a).held().prefix(), 60u);
  EXPECT_EQ(PartialArchive::open(dir.path(), a).validator(), "\"e\"");

  ArchiveEntry other = a;
  other.hash = std::string(32, 'b');
  EXPECT_EQ(PartialArchive::open(dir.path(), other).held().total(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "client.zip.ranges.json"));

  // A file too short for what is held is not the archive's either.
  ASSERT_TRUE(p.save());
  testing::write_file(dir.path() / "client.zip", std::string(59, 'x'));
  EXPECT_EQ(PartialArchive::open(dir.path(), a).held().total(), 0u);
}

}  // namespace
}  // namespace quarnel
