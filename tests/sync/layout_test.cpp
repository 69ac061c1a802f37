// Whole runs against the local server where the installation's shape, its
// links or its neighbours are not what the release expects: changes of
// layout between releases or made by the player, escaping links, crashes
// left behind, two processes on one installation, and quarnelctl sync's
// refusal of a directory that never held an installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "disk_support.hpp"
#include "sync/run.hpp"
#include "net/http_client.hpp"
#include "support/cdn.hpp"
#include "support/syscall_fault.hpp"
#include "sync/install.hpp"
#include "sync/install_record.hpp"

namespace quarnel {
namespace {

using disktest::PyEntry;
using testing::Cdn;
using testing::EventLog;
using testing::Release;
using testsupport::Node;
using testsupport::quote;
using testsupport::snapshot;
using testsupport::TempDir;

using testing::client;

// A release whose archive holds exactly `entries` (links and modes
// included); the manifest lists its regular files.
Release release_of(const std::vector<PyEntry>& entries) {
  TempDir work;
  disktest::python_zip(work / "a.zip", entries);
  Release r;
  r.archive = testsupport::read_file(work / "a.zip");
  r.manifest.version = 7;
  for (const auto& e : entries) {
    bool link = (e.mode & 0170000) == 0120000;
    if (link || e.name.ends_with('/')) continue;
    r.files[e.name] = e.data;
    r.manifest.files[e.name] = ManifestEntry{e.data.size(), testsupport::md5_hex(e.data)};
  }
  r.manifest.archive = ArchiveEntry{"client.zip", r.archive.size(), testsupport::md5_hex(r.archive)};
  return r;
}

// What a clean extraction of the release gives.
std::map<std::string, Node> clean_tree(const Release& r) {
  TempDir t;
  testsupport::write_file(t / "a.zip", r.archive);
  EXPECT_TRUE(extract_zip(t / "a.zip", t / "clean"));
  return snapshot(t / "clean");
}

// Every link below `dir` whose target resolves outside it.
std::vector<std::string> escaping_links(const fs::path& dir) {
  std::vector<std::string> found;
  const std::string root = fs::canonical(dir).string();
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_symlink()) continue;
    std::string resolved = fs::weakly_canonical(e.path()).string();
    if (resolved != root && !resolved.starts_with(root + "/")) found.push_back(e.path().string());
  }
  return found;
}

struct LayoutTest : ::testing::Test {
  Cdn cdn;
  TempDir root;
  fs::path install = root.path() / "Quarnel" / "quarn";
  fs::path outside = root.path() / "outside";
  EventLog log;
  mode_t old_umask = ::umask(022);

  void SetUp() override { testsupport::write_file(outside / "mine.txt", "the player's"); }
  void TearDown() override { ::umask(old_umask); }

  Result<DownloadOutcome> sync() {
    return synchronise(log.app(), client(), cdn.base(), install, [] { return false; });
  }
  // Everything below the root except the installation, its temp directory
  // and what lives beside it by design (lock, record).
  std::map<std::string, Node> around() {
    auto all = snapshot(root.path());
    std::erase_if(all, [](const auto& kv) {
      return kv.first == "Quarnel" || kv.first.starts_with("Quarnel/quarn") ||
             kv.first.starts_with("Quarnel/temp");
    });
    return all;
  }
};

const std::string kPayload(5000, 'P');

TEST_F(LayoutTest, AnyChangeOfShapeConvergesInOnePlainRun) {
  struct Case {
    const char* what;
    std::vector<PyEntry> first;
    std::function<void(const fs::path& install, const fs::path& outside)> player;
    std::vector<PyEntry> second;
  };
  auto none = [](const fs::path&, const fs::path&) {};
  const Case cases[] = {
      {"directory becomes a file", {{"a/x", "1"}, {"k", "k"}}, none, {{"a", "file now"}, {"k", "k"}}},
      {"file becomes a directory", {{"a", "file"}}, none, {{"a/x", "1"}}},
      {"link becomes a directory",
       {{"lib/x", "1"}, {"cur", "lib", 0120777}},
       none,
       {{"lib/x", "1"}, {"cur/y", "real"}}},
      {"directory becomes a link",
       {{"cur/x", "1"}},
       none,
       {{"lib/x", "1"}, {"cur", "lib", 0120777}}},
      {"file becomes a link",
       {{"f", "file"}, {"g", "g"}},
       none,
       {{"f", "g", 0120777}, {"g", "g2"}}},
      {"player replaced a client directory with a link",
       {{"data/x", "1"}, {"quarn", "#!/bin/sh\n", 0100755}},
       [](const fs::path& i, const fs::path& out) {
         fs::rename(i / "data", out / "data");
         fs::create_directory_symlink(out / "data", i / "data");
       },
       {{"data/x", "1"}, {"quarn", "#!/bin/sh\n", 0100755}}},
      {"player replaced a client file with a link",
       {{"f", "file"}},
       [](const fs::path& i, const fs::path& out) {
         fs::remove(i / "f");
         fs::create_symlink(out / "mine.txt", i / "f");
       },
       {{"f", "file"}}},
      {"client lost its executable bit",
       {{"quarn", "#!/bin/sh\n", 0100755}},
       [](const fs::path& i, const fs::path&) { fs::permissions(i / "quarn", fs::perms(0644)); },
       {{"quarn", "#!/bin/sh\n", 0100755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root.path() / "Quarnel");
    cdn.publish(release_of(c.first));
    auto first = sync();
    ASSERT_TRUE(first && std::holds_alternative<outcome::Completed>(*first));
    c.player(install, outside);
    const auto before = around();
    const Release second = release_of(c.second);
    cdn.publish(second);
    auto r = sync();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    auto* done = std::get_if<outcome::Completed>(&*r);
    ASSERT_NE(done, nullptr) << (std::holds_alternative<outcome::Failed>(*r)
                                     ? std::get<outcome::Failed>(*r).complete.errors.front()
                                     : "not completed");
    EXPECT_EQ(snapshot(install), clean_tree(second));
    EXPECT_EQ(around(), before);
    auto again = sync();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<outcome::UpToDate>(*again));
  }
}

TEST_F(LayoutTest, NoLinkEverResolvesOutsideAfterARun) {
  struct Case {
    const char* what;
    std::vector<std::vector<PyEntry>> releases;  // synchronised in turn
    bool last_damaged;                             // its archive fails to extract
  };
  const Case cases[] = {
      {"chain in one release",
       {{{"b", ".", 0120777}, {"a", "b/..", 0120777}, {"f", "f"}}},
       false},
      {"chain split over two releases",
       {{{"a", "b/..", 0120777}, {"f", "f"}}, {{"a", "b/..", 0120777}, {"b", ".", 0120777}, {"f", "f2"}}},
       false},
      {"chain followed by a damaged entry",
       {{{"a", "b/..", 0120777}, {"b", ".", 0120777}, {"bad.bin", kPayload}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root.path() / "Quarnel");
    const auto before = around();
    for (std::size_t i = 0; i < c.releases.size(); ++i) {
      Release r = release_of(c.releases[i]);
      if (c.last_damaged && i + 1 == c.releases.size()) {
        auto at = r.archive.find(kPayload);
        ASSERT_NE(at, std::string::npos);
        r.archive[at + 100] = 'Q';
        r.manifest.archive.hash = testsupport::md5_hex(r.archive);
      }
      cdn.publish(r);
      auto ran = sync();
      ASSERT_TRUE(ran.has_value());
      EXPECT_EQ(std::holds_alternative<outcome::Failed>(*ran), c.last_damaged && i + 1 == c.releases.size());
      EXPECT_EQ(escaping_links(install), std::vector<std::string>{}) << "after release " << i;
      EXPECT_EQ(around(), before);
    }
  }
  // A run that finds the installation current still removes a link that
  // points outside.
  Release r = release_of({{"f", "f"}});
  cdn.publish(r);
  ASSERT_TRUE(sync());
  fs::create_symlink("..", install / "up");
  auto current = sync();
  ASSERT_TRUE(current && std::holds_alternative<outcome::UpToDate>(*current));
  EXPECT_FALSE(fs::exists(fs::symlink_status(install / "up")));
}

// A run killed mid-extraction leaves a file under a temporary name, which
// the next run removes as an orphan.
TEST_F(LayoutTest, LeftoversOfAKilledRunAreCleanedUp) {
  Release r = release_of({{"f", "f"}, {"quarn", "#!/bin/sh\n", 0100755}});
  cdn.publish(r);
  testsupport::write_file(install / ".quarnel-part-12345", "half");
  testsupport::write_file(install / "quarn", "half");
  auto ran = sync();
  ASSERT_TRUE(ran && std::holds_alternative<outcome::Completed>(*ran));
  EXPECT_EQ(snapshot(install), clean_tree(r));
}

// A temp folder that is a link to a folder of the player's is replaced by a
// real one, never followed: neither a failed run's clean-up nor a finished
// run's removal reaches what the link points to.
TEST_F(LayoutTest, ATempFolderThatIsALinkIsReplacedNeverFollowed) {
  Release r = release_of({{"quarn", "#!/bin/sh\n", 0100755}, {"data/x", "x"}});
  const fs::path temp = root.path() / "Quarnel" / "temp";
  struct Case {
    const char* what;
    bool archive_found;
  };
  for (const Case c : {Case{"a failed run", false}, Case{"a completed run", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root.path() / "Quarnel");
    fs::create_directories(temp.parent_path());
    fs::create_symlink(outside, temp);
    const auto before = snapshot(outside);
    cdn.publish(r);
    if (!c.archive_found) cdn.on_archive([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    auto ran = sync();
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(std::holds_alternative<outcome::Completed>(*ran), c.archive_found);
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_FALSE(fs::is_symlink(temp));
  }
}

// A link entry that replaces a directory of current files: the files below
// it are gone, and no path through the link counts as their presence.
TEST_F(LayoutTest, ALinkOverADirectoryOfCurrentFilesIsNoSuccess) {
  Release r1 = release_of({{"quarn", "#!/bin/sh\n", 0100755}, {"D/f", "f"}, {"E/f", "f"},
                           {"big", testsupport::random_bytes(300000, 5)}});
  cdn.publish(r1);
  ASSERT_TRUE(sync().has_value());
  Release r2 = release_of({{"quarn", "#!/bin/sh\necho 2\n", 0100755}, {"D/f", "f"}, {"E/f", "f"},
                           {"big", testsupport::random_bytes(300000, 5)}, {"D", "E", 0120777}});
  cdn.publish(r2);
  cdn.ranges = true;
  auto ran = sync();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  auto* failed = std::get_if<outcome::Failed>(&*ran);
  ASSERT_NE(failed, nullptr) << "reported as installed although D/f is gone";
  EXPECT_TRUE(failed->complete.errors[0].starts_with("Post-extraction verification failed")) << failed->complete.errors[0];
  EXPECT_NE(failed->complete.errors[0].find("D/f: missing after extraction"), std::string::npos);
}

// Runs `quarnelctl sync` with the given extra arguments.
testsupport::Ran ctl_sync(const std::string& base, const fs::path& dir, const std::string& extra = "") {
  return testsupport::run_captured(std::string(QUARNELCTL) + " sync --cdn " + quote(base) + " --dir " +
                                   quote(dir) + extra + " 2>&1");
}

std::string last_line_of(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

TEST_F(LayoutTest, TwoProcessesOnOneInstallationTakeTurns) {
  Release r = release_of({{"quarn", "#!/bin/sh\n", 0100755}, {"data/x", testsupport::random_bytes(200000, 3)}});
  cdn.publish(r);
  // The archive answers slowly, so the second process starts while the
  // first one holds the installation.
  std::string archive = r.archive;
  cdn.on_archive([archive](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    res.set_content(archive, "application/zip");
  });
  const std::string ctl = std::string(QUARNELCTL) + " sync --cdn " + quote(cdn.base()) + " --dir " + quote(install);
  const fs::path o1 = root / "o1", o2 = root / "o2";
  auto both = testsupport::run_captured("(" + ctl + " >" + quote(o1) + " 2>&1; echo $? >>" + quote(o1) + ") & (" +
                                        ctl + " >" + quote(o2) + " 2>&1; echo $? >>" + quote(o2) + ") & wait");
  std::string a = testsupport::read_file(o1), b = testsupport::read_file(o2);
  SCOPED_TRACE(a + "----\n" + b);
  EXPECT_TRUE(a.ends_with("\n0\n") && b.ends_with("\n0\n"));
  const bool a_first = a.find("installed 2 files") != std::string::npos;
  const std::string& second = a_first ? b : a;
  EXPECT_NE((a_first ? a : b).find("installed 2 files"), std::string::npos);
  EXPECT_NE(second.find("waiting for another run on"), std::string::npos);
  EXPECT_NE(second.find("up to date"), std::string::npos);
  EXPECT_EQ(cdn.archive_requests.load(), 1);
  EXPECT_EQ(snapshot(install), clean_tree(r));
}

// A regular file where the installation folder must go is named before
// anything is fetched, and nothing is left behind.
TEST_F(LayoutTest, SyncNamesAFileWhereTheFolderMustGoBeforeFetching) {
  Release r = release_of({{"quarn", "#!/bin/sh\n", 0100755}});
  cdn.publish(r);
  const fs::path file = root / "not-a-folder";
  testsupport::write_file(file, "mine");
  auto ran = ctl_sync(cdn.base(), file);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(last_line_of(ran.out), "The installation folder " + file.string() +
                                       " is not a folder: Not a directory (os error 20)");
  EXPECT_EQ(cdn.archive_requests.load(), 0);
  EXPECT_EQ(cdn.manifest_requests.load(), 0);
  EXPECT_FALSE(fs::exists(root / "temp"));
  EXPECT_EQ(testsupport::read_file(file), "mine");
}

// A fresh install cut short after its first files landed is still an
// installation to the next plain run, which finishes it.
TEST_F(LayoutTest, AFreshInstallCutShortIsFinishedByThePlainSync) {
  Release r = release_of({{"quarn", "#!/bin/sh\n", 0100755}, {"data/x", "x"}, {"data/y", "y"}});
  cdn.publish(r);
  {
    // No file can be created: the run ends where the extraction begins.
    testing::SyscallFault fault(testing::SyscallFault::Openat, EIO);
    auto cut = sync();
    ASSERT_TRUE(cut.has_value());
    ASSERT_TRUE(std::holds_alternative<outcome::Failed>(*cut));
  }
  // What a killed extraction leaves: files that landed, a new file cut short
  // under its own name, a replacement cut short under its temporary name.
  testsupport::write_file(install / "data" / "x", "x");
  testsupport::write_file(install / "data" / "y", "half");
  testsupport::write_file(install / ".quarnel-part-1", "half");
  EXPECT_TRUE(fs::exists(install_record_path(install)));
  auto ran = ctl_sync(cdn.base(), install);
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(last_line_of(ran.out), "installed 3 files");
  EXPECT_EQ(snapshot(install), clean_tree(r));
}

TEST_F(LayoutTest, SyncRefusesADirectoryThatWasNeverAnInstallation) {
  Release r = release_of({{"quarn", "#!/bin/sh\n", 0100755}, {"notes.txt", "listed"}});
  cdn.publish(r);
  const fs::path home = root / "home";
  testsupport::write_file(home / "Documents" / "letter.txt", "dear");
  testsupport::write_file(home / ".ssh" / "id_ed25519", "key");
  testsupport::write_file(home / "notes.txt", "mine");
  const auto home_before = snapshot(home);

  auto refused = ctl_sync(cdn.base(), home);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(last_line_of(refused.out),
            home.string() + " holds 3 files but was never an installation; syncing would delete 2 files "
                            "the release does not list (pass --adopt to sync it anyway)");
  EXPECT_EQ(snapshot(home), home_before);
  EXPECT_EQ(cdn.archive_requests.load(), 0);

  struct Case {
    const char* what;
    std::function<fs::path()> prepare;
  };
  const Case accepted[] = {
      {"absent", [&] { return root / "absent" / "game"; }},
      {"empty", [&] {
         fs::create_directories(root / "empty" / "sub");
         return root / "empty";
       }},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.what);
    fs::path dir = c.prepare();
    auto ran = ctl_sync(cdn.base(), dir);
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(last_line_of(ran.out), "installed 2 files");
    EXPECT_TRUE(fs::exists(install_record_path(dir)));
    // Recorded now: a stray file no longer stops it, and goes.
    testsupport::write_file(dir / "stray.txt", "x");
    fs::remove(dir / "notes.txt");
    auto again = ctl_sync(cdn.base(), dir);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_FALSE(fs::exists(dir / "stray.txt"));
  }

  auto adopted = ctl_sync(cdn.base(), home, " --adopt");
  EXPECT_EQ(adopted.status, 0) << adopted.out;
  EXPECT_EQ(testsupport::read_file(home / "notes.txt"), "listed");
  EXPECT_FALSE(fs::exists(home / "Documents" / "letter.txt"));  // what --adopt accepts
  EXPECT_TRUE(fs::exists(install_record_path(home)));
}

}  // namespace
}  // namespace quarnel
