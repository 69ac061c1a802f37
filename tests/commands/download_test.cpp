#include <gtest/gtest.h>

#include "commands/download.hpp"
#include "platform/running.hpp"
#include "commands/staged.hpp"
#include "sync/install_record.hpp"
#include "commands/game.hpp"
#include "commands/world.hpp"
#include "commands/command_table.hpp"

namespace quarnel {
namespace {

using testing::EventLog;
using testing::world;

struct DownloadCommands : ::testing::Test {
  const testing::World& w = world();
  EventLog log;
  Core core;  // a fresh staged-update slot for every test
  testing::Release release = testing::make_release({{"quarn-data/a.txt", "new a"}, {"b.bin", std::string(3000, 'b')}});

  void SetUp() override {
    std::error_code ec;
    fs::remove_all(w.install, ec);
    fs::remove_all(w.temp, ec);
    w.cdn->publish(release);
    w.cdn->manifest_requests = 0;
    w.cdn->archive_requests = 0;
  }
  void expect_installed() {
    for (const auto& [path, content] : release.files) EXPECT_EQ(testing::read_file(w.install / path), content) << path;
  }
};

TEST_F(DownloadCommands, StagedWhileTheGameRunsThenAppliedAfterItCloses) {
  testing::install_files(w.install, {{"quarn-data/a.txt", "old a"}, {"orphan.txt", "o"}});
  testing::StandInProcess game(w.game);
  ASSERT_TRUE(download::is_client_running());

  auto started = download::start_download(log.app(), core);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, Json(nullptr));
  EXPECT_EQ(log.named("update-staged").size(), 1u);
  EXPECT_TRUE(log.named("update-staged")[0].payload.is_null());
  EXPECT_TRUE(log.named("download-complete").empty());
  EXPECT_TRUE(download::has_staged_update(core));
  EXPECT_EQ(testing::read_file(w.install / "quarn-data/a.txt"), "old a");
  EXPECT_TRUE(fs::exists(w.install / "orphan.txt"));
  EXPECT_TRUE(fs::exists(w.temp / release.manifest.archive.name));

  auto launch = game::start_game(core.staged(), "not even a configured client");
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error(), game::kPendingUpdate);

  auto refused = download::apply_update(log.app(), core);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The game client is still running. Please close it to finish the update.");
  EXPECT_TRUE(download::has_staged_update(core));

  game.stop();
  auto applied = download::apply_update(log.app(), core);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_FALSE(download::has_staged_update(core));
  expect_installed();
  EXPECT_FALSE(fs::exists(w.install / "orphan.txt"));
  EXPECT_FALSE(fs::exists(w.temp));
  auto complete = log.named("download-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["files_downloaded"], 2);

  auto again = download::apply_update(log.app(), core);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "No staged update to apply");
}

TEST_F(DownloadCommands, RepairRefusedWhileTheGameRunsChangesNothing) {
  testing::install_files(w.install, {{"quarn-data/a.txt", "old a"}});
  core.staged().update = StagedUpdate{w.temp / "x.zip", release.manifest, w.temp};
  testing::StandInProcess game(w.game);

  auto r = download::repair_client(log.app(), core);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The game client is currently running. Please close it before repairing.");
  EXPECT_TRUE(download::has_staged_update(core));
  EXPECT_EQ(testing::read_file(w.install / "quarn-data/a.txt"), "old a");
  EXPECT_EQ(w.cdn->manifest_requests.load() + w.cdn->archive_requests.load(), 0);
  EXPECT_TRUE(log.events().empty());
}

TEST_F(DownloadCommands, ApplyThatCannotTakeTheInstallationLockKeepsTheUpdateStaged) {
  // A directory where the lock file must go: the lock cannot be opened.
  const fs::path lock = install_lock_path(w.install);
  fs::remove(lock);
  fs::create_directories(lock / "in-the-way");
  core.staged().update = StagedUpdate{w.temp / "x.zip", release.manifest, w.temp};

  auto r = download::apply_update(log.app(), core);
  fs::remove_all(lock);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(download::has_staged_update(core));
  EXPECT_TRUE(log.named("download-complete").empty());
}

TEST_F(DownloadCommands, RepairDropsTheStagedUpdateAndReinstalls) {
  testing::install_files(w.install, release.files);
  testing::write_file(w.install / "user-made.cfg", "gone after repair");
  core.staged().update = StagedUpdate{w.temp / "x.zip", release.manifest, w.temp};

  auto r = download::repair_client(log.app(), core);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(download::has_staged_update(core));
  expect_installed();
  EXPECT_FALSE(fs::exists(w.install / "user-made.cfg"));
  EXPECT_EQ(w.cdn->archive_requests.load(), 1);
}

TEST_F(DownloadCommands, FailuresAreTheCommandText) {
  w.cdn->on_archive([](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  auto r = download::start_download(log.app(), core);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Attempt 4: HTTP 403 Forbidden");

  w.cdn->on_manifest([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  r = download::start_download(log.app(), core);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Manifest fetch failed with status: 404 Not Found");
}

TEST_F(DownloadCommands, PendingRefusalSkippedWhileTheSlotIsBusy) {
  auto& slot = core.staged();
  slot.update = StagedUpdate{w.temp / "x.zip", release.manifest, w.temp};
  slot.lock.lock();
  auto r = game::start_game(core.staged(), "nowhere");
  slot.lock.unlock();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Client 'nowhere' not found in config");
}

TEST(RunningCheck, ConfiguredNames) {
  struct Case {
    std::optional<Json> clients;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {Json::array({"quarn"}), {}},
      {Json::object(), {}},
      {Json{{"a", 1}, {"b", nullptr}}, {}},
      {Json{{"OpenGL", "Quarn.app"}, {"x", 2}, {"DX", "QUARN_DX_X64.EXE"}}, {"quarn.app", "quarn_dx_x64.exe"}},
  };
  for (const auto& c : cases) {
    auto names = download::client_process_names(c.clients);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
}

TEST(RunningCheck, WholeNamesOnly) {
  std::vector<download::ProcessNames> table{{{"quarn.app"}}, {{"quarnel", "bash"}}};
  EXPECT_TRUE(download::any_process_named(table, {"quarn.app"}));
  EXPECT_FALSE(download::any_process_named(table, {"quarn"}));
  EXPECT_FALSE(download::any_process_named(table, {}));
}

TEST(RunningCheck, NameLongerThanTheKernelShortName) {
  world();
  std::string name = "quarnel-long-game-name-" + std::to_string(getpid());
  testing::StandInProcess process(name);
  auto table = download::process_table();
  EXPECT_TRUE(download::any_process_named(table, {name}));
  EXPECT_FALSE(download::any_process_named(table, {name.substr(0, 15) + "-not-it"}));
}

TEST(CommandTable, EveryClientCommandIsRegistered) {
  std::vector<std::string> names;
  Core core;
  for (const auto& c : command_table(core)) names.push_back(c.name);
  for (const char* expected : {"start_download", "repair_client", "apply_update", "has_staged_update", "start_game",
                               "get_graphics_engine", "clean_client", "read_client_files", "pause_download",
                               "set_download_limit"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

}  // namespace
}  // namespace quarnel
