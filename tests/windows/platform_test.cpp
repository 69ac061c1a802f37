// The platform layer's Windows forms under Wine: Known Folders, the
// process table and starting programs.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/dirs.hpp"
#include "platform/launch.hpp"
#include "platform/running.hpp"
#include "support/files.hpp"
#include "sys/win32.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarnel;

TEST(WindowsPlatform, LocationsComeFromKnownFolders) {
  const auto env = platform::system_env();
  auto local = env.variable("LOCALAPPDATA");
  auto roaming = env.variable("APPDATA");
  ASSERT_TRUE(local && roaming);
  EXPECT_TRUE(fs::path(*local).is_absolute()) << *local;
  EXPECT_TRUE(local->ends_with("\\Local")) << *local;
  EXPECT_TRUE(roaming->ends_with("\\Roaming")) << *roaming;
  EXPECT_TRUE(fs::is_directory(sys::win32::widen(*local)));
  auto install = platform::client_install_dir();
  ASSERT_TRUE(install) << install.error();
  EXPECT_EQ(*install, fs::path(sys::win32::widen(*local)) / "Quarnel" / "quarn");
  auto settings = platform::otclient_config_dir();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, fs::path(sys::win32::widen(*roaming)) / "otclient");
  // Any other name still comes from the environment.
  ::_wputenv(L"QUARNEL_PROBE=\u00e9t\u00e9");
  EXPECT_EQ(env.variable("QUARNEL_PROBE"), "\xc3\xa9t\xc3\xa9");
  EXPECT_FALSE(env.variable("QUARNEL_NOT_SET"));
}

TEST(WindowsPlatform, TheProcessTableHoldsThisProgram) {
  char self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string name = download::lower_ascii(fs::path(std::string(self, n)).filename().string());
  EXPECT_TRUE(download::any_process_named(download::process_table(), {name})) << name;
  EXPECT_FALSE(download::any_process_named(download::process_table(), {"no-such-game.exe"}));
}

TEST(WindowsPlatform, StartsProgramsWithStatusAndWorkingFolder) {
  auto status = game::run_and_wait("cmd.exe", {"/c", "exit 7"});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 7);
  EXPECT_EQ(game::describe_wait_status(*status), "exit status: 7");

  auto missing = game::run_and_wait("C:\\no\\such\\game.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::LocalIo);
  EXPECT_TRUE(missing.error().text.ends_with("(os error 3)") ||
              missing.error().text.ends_with("(os error 2)"))
      << missing.error();

  // The game starts in its own folder: a relative name lands there.
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "game dir");
  ASSERT_TRUE(game::start_detached("cmd.exe", {"/c", "echo started> here.txt"}, tmp / "game dir"));
  const fs::path marker = tmp / "game dir" / "here.txt";
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(marker));
}

}  // namespace
