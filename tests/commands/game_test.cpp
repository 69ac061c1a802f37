#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "commands/game.hpp"
#include "commands/graphics.hpp"
#include "support/cdn.hpp"

namespace quarnel::game {
namespace {

using config::Platform;
namespace fs = std::filesystem;

std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer finish its line
  return testing::read_file(path);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(GraphicsEngine, LineParser) {
  struct Case {
    const char* text;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {"  \tgraphicsEngine: 2 \t\n", 2},
      {"graphicsEngine:\ngraphicsEngine: 2x\ngraphicsEngine: 1\ngraphicsEngine: 2\n", 1},
      {"GraphicsEngine: 2\n", 0},
      {"graphicsEngine: +7\r\n", 7},
      {"graphicsEngine: -3", -3},
      {"graphicsEngine: 2147483648\ngraphicsEngine: 2147483647", 2147483647},
      {"graphicsEngine: -2147483648", -2147483647 - 1},
      {"graphicsEngine: +-1\ngraphicsEngine: --1\ngraphicsEngine: 1 2", 0},
      {"x graphicsEngine: 2", 0},
      {"\xC2\xA0graphicsEngine:\xE3\x80\x80" "5\xE2\x80\xA8", 5},  // Unicode spaces trimmed
      {"graphicsEngine:2\rgraphicsEngine:1", 0},  // a lone CR does not end a line
  };
  for (const auto& c : cases) EXPECT_EQ(parse_graphics_engine(c.text), c.expected) << c.text;
}

TEST(GraphicsEngine, ReadsTheGameSettingsFile) {
  testing::TempDir home;
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  auto missing = get_graphics_engine();
  testing::write_file(home.path() / "otclient" / "config.otml", "fullscreen: false\ngraphicsEngine: 2\n");
  auto found = get_graphics_engine();
  testing::write_file(home.path() / "otclient" / "config.otml", "graphicsEngine: 2\n\xff\n");
  auto invalid = get_graphics_engine();
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(missing, Json(0));
  EXPECT_EQ(found, Json(2));
  EXPECT_EQ(invalid, Json(0));  // not UTF-8: unreadable as text
}

TEST(Launch, LookupFailures) {
  Result<fs::path> dir = fs::path("/nonexistent/quarn");
  Json table{{"OpenGL", "quarn"}, {"Number", 5}};
  struct Case {
    std::optional<Json> clients;
    const char* name;
    Result<fs::path> install;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "OpenGL", dir, "CLIENTS not configured for this platform"},
      {Json("quarn"), "OpenGL", dir, "CLIENTS config is not an object"},
      {table, "opengl", dir, "Client 'opengl' not found in config"},
      {table, "Number", dir, "Client 'Number' not found in config"},
      {table, "OpenGL", fail("Failed to resolve local data directory"), "Failed to resolve local data directory"},
      {table, "OpenGL", dir, "Client executable not found: /nonexistent/quarn/quarn"},
  };
  for (const auto& c : cases) {
    auto r = launch_client(c.name, Platform::Linux, c.clients, c.install);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Launch, StartsTheClientInTheInstallationDirectory) {
  testing::TempDir root;
  fs::path install = root.path() / "quarn";
  fs::path out = root.path() / "ran.txt";
  testing::write_file(install / "quarn", "#!/bin/sh\npwd > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(install / "quarn", fs::perms(0644));
  fs::path marker = root.path() / "owner-only-ran";
  testing::write_file(install / "owner-only", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(install / "owner-only", fs::perms(0744));

  auto r = launch_client("OpenGL", Platform::Linux, Json{{"OpenGL", "quarn"}}, install);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(wait_for_file(out), install.string() + "\n");
  EXPECT_EQ(mode_of(install / "quarn"), 0755u);

  auto kept = launch_client("Other", Platform::Linux, Json{{"Other", "owner-only"}}, install);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(mode_of(install / "owner-only"), 0744u);
  wait_for_file(marker);

  testing::write_file(install / "broken", "not a program");
  fs::permissions(install / "broken", fs::perms(0755));
  auto broken = launch_client("B", Platform::Linux, Json{{"B", "broken"}}, install);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Failed to launch game: Exec format error");
  EXPECT_EQ(broken.error().kind, ErrorKind::LocalIo);
  EXPECT_EQ(broken.error().os_errno, ENOEXEC);
}

TEST(Launch, ApplicationBundleThroughXattrCodesignAndOpen) {
  testing::TempDir root;
  fs::path install = root.path() / "quarn";
  fs::path bundle = install / "Quarn.app";
  fs::create_directories(bundle / "Contents");
  fs::permissions(bundle, fs::perms(0700));
  fs::path tools = root.path() / "tools";
  fs::path record = root.path() / "record.txt";
  auto stand_in = [&](const char* name, int status) {
    testing::write_file(tools / name, fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}'\nexit {}\n", name, record.string(), status));
    fs::permissions(tools / name, fs::perms(0755));
  };
  stand_in("xattr", 1);
  stand_in("codesign", 3);
  stand_in("open", 0);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (tools.string() + ":" + old_path).c_str(), 1);

  ::testing::internal::CaptureStderr();
  auto r = launch_client("OpenGL", Platform::Macos, Json{{"OpenGL", "Quarn.app"}}, install);
  std::string warnings = ::testing::internal::GetCapturedStderr();
  setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(r.has_value()) << r.error();
  std::string p = bundle.string();
  for (int i = 0; i < 500 && testing::read_file(record).find("open ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::read_file(record),
            "xattr -dr com.apple.quarantine " + p + "\ncodesign --force --deep --sign - " + p + "\nopen " + p + "\n");
  EXPECT_EQ(warnings, "warning: ad-hoc codesign exited with exit status: 3 for " + p + "\n");
  EXPECT_EQ(mode_of(bundle), 0700u);
}

}  // namespace
}  // namespace quarnel::game
