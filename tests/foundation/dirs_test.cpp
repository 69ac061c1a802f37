/*
 * Checks where the client's installation and the otclient settings are placed on each platform.
 * Both functions take the platform and an Env, a pair of callbacks for environment variables and
 * the user database, so every layout can be tested on one machine. Most tests use fake_env, and
 * the last one reads the real environment.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/dirs.hpp"

namespace quarnel::platform {
namespace {

// The lambdas keep their own copies, so the Env stays usable after the arguments are gone. A
// variable missing from the map reads as unset, which is distinct from one set to an empty string.
Env fake_env(std::map<std::string, std::string> vars, std::optional<std::string> db_home) {
  return Env{[vars](const char* name) -> std::optional<std::string> {
               auto it = vars.find(name);
               if (it == vars.end()) return std::nullopt;
               return it->second;
             },
             [db_home] { return db_home; }};
}

struct Case {
  const char* what;
  Platform platform;
  std::map<std::string, std::string> vars;
  std::optional<std::string> db_home;
  // Holds either a path or the failure reason. The two locations report different reasons even
  // when the same missing home causes both.
  Result<fs::path> install;
  Result<fs::path> otclient;
};

TEST(Locations, PerPlatformTable) {
  // On Linux an absolute XDG_DATA_HOME such as /data replaces the home-based default, while the
  // relative rel is ignored and /home/p/.local/share is used. Windows takes the two locations from
  // different variables, local and roaming, and its last case fails although HOME and a database
  // home are present, so there is no fallback to them.
  const Case cases[] = {
      {"macOS from HOME", Platform::Macos, {{"HOME", "/Users/h"}}, "/db",
       fs::path("/Users/h/Library/Application Support/Quarnel/quarn"),
       fs::path("/Users/h/Library/Application Support/otclient")},
      {"macOS, empty HOME falls back to the user database", Platform::Macos, {{"HOME", ""}},
       "/Users/db", fs::path("/Users/db/Library/Application Support/Quarnel/quarn"),
       fs::path("/Users/db/Library/Application Support/otclient")},
      {"macOS without any home", Platform::Macos, {}, std::nullopt,
       fail("Failed to resolve local data directory"), fail("Failed to resolve home directory")},
      {"Linux with XDG_DATA_HOME", Platform::Linux, {{"HOME", "/home/p"}, {"XDG_DATA_HOME", "/data"}},
       std::nullopt, fs::path("/data/Quarnel/quarn"), fs::path("/data/otclient")},
      {"Linux ignores a relative XDG_DATA_HOME", Platform::Linux,
       {{"HOME", "/home/p"}, {"XDG_DATA_HOME", "rel"}}, std::nullopt,
       fs::path("/home/p/.local/share/Quarnel/quarn"), fs::path("/home/p/.local/share/otclient")},
      {"Linux from the user database", Platform::Linux, {}, "/home/db",
       fs::path("/home/db/.local/share/Quarnel/quarn"), fs::path("/home/db/.local/share/otclient")},
      {"Linux without any home", Platform::Linux, {}, std::nullopt,
       fail("Failed to resolve local data directory"), fail("Failed to resolve home directory")},
      {"Windows", Platform::Windows,
       {{"LOCALAPPDATA", "C:/Users/p/AppData/Local"}, {"APPDATA", "C:/Users/p/AppData/Roaming"}},
       std::nullopt, fs::path("C:/Users/p/AppData/Local/Quarnel/quarn"),
       fs::path("C:/Users/p/AppData/Roaming/otclient")},
      {"Windows without profile variables", Platform::Windows, {{"HOME", "/h"}}, "/db",
       fail("Failed to resolve local data directory"), fail("Failed to resolve home directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = fake_env(c.vars, c.db_home);
    EXPECT_EQ(client_install_dir(c.platform, env), c.install);
    EXPECT_EQ(otclient_config_dir(c.platform, env), c.otclient);
  }
}

TEST(Locations, NeverTouchTheDisk) {
  // The home does not exist, yet a path must still come back, and the final check shows that
  // resolving it created nothing.
  Env env = fake_env({{"HOME", "/nonexistent/for/sure"}}, std::nullopt);
  auto dir = client_install_dir(Platform::Linux, env);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path("/nonexistent/for/sure/.local/share/Quarnel/quarn"));
  EXPECT_FALSE(fs::exists("/nonexistent/for/sure"));
}

TEST(Locations, SystemEnvironmentUsesHome) {
  // The real environment: HOME decides, as it does for the player.
  const char* home = std::getenv("HOME");
  // Without a usable HOME the user database would decide instead, and the expected path below
  // could not be built.
  if (home == nullptr || *home == '\0') GTEST_SKIP() << "HOME is not set here";
  // The macOS layout is asked for on any system because it depends on HOME alone, whereas the
  // Linux one could also be moved by XDG_DATA_HOME.
  auto dir = otclient_config_dir(Platform::Macos, system_env());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path(home) / "Library" / "Application Support" / "otclient");
}

}  // namespace
}  // namespace quarnel::platform
