/*
 * Checks how settings are kept: the JSON text, the folder and path rules, and the life of a store
 * from its first opening to the save on exit. The fixture's call() sends an operation on
 * settings.json to store_operation(). Its schedule callback only collects the delayed saves, so no
 * test waits on a clock: it runs them with fire_all() or picks one by hand. The file's bytes are
 * then compared through slurp().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/store_file.hpp"
#include "store/store_set.hpp"

namespace fs = std::filesystem;
using namespace quarnel;
using namespace quarnel::store;

namespace {

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A folder of its own, and a scheduler the test runs by hand.
struct StoreFixture : ::testing::Test {
  // The process id and the test's name give each test its own folder, also when test programs run
  // side by side.
  fs::path dir = fs::temp_directory_path() /
                 ("quarnel-store-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<StoreSet> stores = std::make_shared<StoreSet>();
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::vector<std::string> logged;

  void SetUp() override {
    // A folder left by an earlier process with the same id would bring old settings into the test.
    // The store's own folder is not created here, so a test starts without it.
    fs::remove_all(dir);
    stores->dir = dir / "net.quarnel.launcher";
    stores->schedule = [this](std::chrono::milliseconds delay, std::function<void()> job) {
      timers.emplace_back(delay, std::move(job));
    };
    stores->log = [this](const std::string& line) { logged.push_back(line); };
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path settings() const { return stores->dir / "settings.json"; }
  Outcome call(std::string_view op, Json args) {
    // This replaces any path the caller gave; a test that needs another file, or no path, calls
    // store_operation() directly.
    args["path"] = "settings.json";
    return store_operation(stores, op, args);
  }
  void fire_all() {
    // The list is taken out first, so a job may schedule another save without changing the list
    // being walked. Such a new save waits for the next call.
    auto due = std::move(timers);
    timers.clear();
    for (auto& [delay, job] : due) job();
  }
};

}  // namespace

TEST(StoreFormat, PrettyTwoSpacesNoTrailingNewlineEmptyObject) {
  EXPECT_EQ(format_store(Json::object()), "{}");
  Json values = {{"autoPlay", true}, {"closeOnLaunch", false}, {"nested", {{"a", 1}}}};
  EXPECT_EQ(format_store(values),
            "{\n  \"autoPlay\": true,\n  \"closeOnLaunch\": false,\n  \"nested\": {\n    \"a\": 1\n  }\n}");
}

TEST(StoreDir, PerPlatformFolderNamedAfterTheIdentifier) {
  auto env_of = [](std::map<std::string, std::string> vars) {
    // The lookup keeps its own copy of the variables, because the parameter is gone once this
    // function returns.
    return platform::Env{[vars](const char* name) -> std::optional<std::string> {
                           auto it = vars.find(name);
                           if (it == vars.end()) return std::nullopt;
                           return it->second;
                         },
                         [] { return std::optional<std::string>("/home/db"); }};
  };
  using config::Platform;
  struct Case {
    Platform platform;
    std::map<std::string, std::string> vars;
    std::optional<fs::path> expected;
  };
  // A relative XDG_DATA_HOME is passed over for HOME, and with neither set the home folder comes
  // from the second callback, /home/db. Windows has no such fallback: without APPDATA there is no
  // folder.
  const std::vector<Case> cases = {
      {Platform::Linux, {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/id.launcher"},
      {Platform::Linux, {{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/id.launcher"},
      {Platform::Linux, {}, "/home/db/.local/share/id.launcher"},
      {Platform::Macos, {{"HOME", "/Users/p"}}, "/Users/p/Library/Application Support/id.launcher"},
      {Platform::Windows, {{"APPDATA", "C:/Users/p/AppData/Roaming"}}, "C:/Users/p/AppData/Roaming/id.launcher"},
      {Platform::Windows, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_dir(c.platform, env_of(c.vars), "id.launcher"), c.expected)
        << config::platform_key(c.platform);
  }
}

TEST(StorePath, RefusesPathsLeavingTheFolder) {
  EXPECT_EQ(*resolve_store_path("/d", "settings.json"), fs::path("/d/settings.json"));
  // In a/../../x.json the first .. only cancels a, while the second one leaves /d. An absolute
  // path would ignore the folder, and an empty one names no file.
  for (auto bad : {"", "/etc/passwd", "../x.json", "a/../../x.json"}) {
    EXPECT_FALSE(resolve_store_path("/d", bad)) << bad;
  }
}

TEST_F(StoreFixture, MissingOrMalformedFileGivesAnEmptyStoreAndStaysUntouched) {
  // Reading a key from a missing file answers null and must not create the file.
  EXPECT_EQ(*call("get", {{"key", "autoPlay"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(settings()));

  auto other = std::make_shared<StoreSet>();
  other->dir = stores->dir;
  for (std::string text : {"{not json", "[1,2]", "\"text\""}) {
    spit(settings(), text);
    // Forgetting the opened stores makes the next operation read the file again; otherwise the
    // second and third texts would never be looked at.
    other->open.clear();
    EXPECT_EQ(*store_operation(other, "length", {{"path", "settings.json"}}), Json(0)) << text;
    EXPECT_EQ(slurp(settings()), text);
  }
}

TEST_F(StoreFixture, ReadOnceKeepsUnknownKeysAndOpeningsShareOneStore) {
  spit(settings(), R"({"closeOnLaunch": false, "someoneElse": [1, 2]})");
  ASSERT_TRUE(call("load", Json::object()));
  // Changes on disk after the first opening are not seen: read once per run.
  spit(settings(), R"({"closeOnLaunch": true})");
  ASSERT_TRUE(call("load", Json::object()));
  // The value false comes from the first reading, although the file now says true.
  EXPECT_EQ(*call("get", {{"key", "closeOnLaunch"}}), Json(false));
  ASSERT_TRUE(call("set", {{"key", "autoPlay"}, {"value", true}}));
  fire_all();
  // The save writes the store's values over the newer file, so closeOnLaunch is false again and
  // the unknown key someoneElse returns.
  EXPECT_EQ(slurp(settings()),
            "{\n  \"autoPlay\": true,\n  \"closeOnLaunch\": false,\n  \"someoneElse\": [\n    1,\n    2\n  ]\n}");
}

TEST_F(StoreFixture, ChangesWithinTheDelayWriteOnceWithTheFinalValue) {
  ASSERT_TRUE(call("set", {{"key", "autoPlay"}, {"value", true}}));
  ASSERT_TRUE(call("set", {{"key", "autoPlay"}, {"value", false}}));
  ASSERT_EQ(timers.size(), 2u);
  for (const auto& timer : timers) EXPECT_EQ(timer.first, std::chrono::milliseconds(100));
  // The first timer is stale: it must not write.
  auto first = std::move(timers.front().second);
  first();
  EXPECT_FALSE(fs::exists(settings()));
  // The second timer belongs to the latest change, so it does the one write, with false.
  timers.back().second();
  EXPECT_EQ(slurp(settings()), "{\n  \"autoPlay\": false\n}");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(stores->dir), fs::directory_iterator()), 1);
}

TEST_F(StoreFixture, ExitWritesEveryOpenedStoreAndDropsPendingSaves) {
  ASSERT_TRUE(call("load", Json::object()));
  // This store has a change and a pending save, while settings.json was only loaded. Both must be
  // written on exit, the unchanged one as an empty object.
  ASSERT_TRUE(store_operation(stores, "set", {{"path", "other.json"}, {"key", "k"}, {"value", 1}}));
  save_all(*stores);
  EXPECT_EQ(slurp(settings()), "{}");
  EXPECT_EQ(slurp(stores->dir / "other.json"), "{\n  \"k\": 1\n}");
  // The delayed save that was pending does not write again.
  fs::remove(stores->dir / "other.json");
  fire_all();
  EXPECT_FALSE(fs::exists(stores->dir / "other.json"));
}

TEST_F(StoreFixture, WriteFailureIsLoggedAndValuesStay) {
  // A file where the folder should be: the folder cannot be created.
  spit(dir / "blocker", "x");
  // The folder is changed before the first operation, so the store is opened and saved below the
  // blocker.
  stores->dir = dir / "blocker" / "net.quarnel.launcher";
  ASSERT_TRUE(call("set", {{"key", "autoPlay"}, {"value", true}}));
  fire_all();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("failed to save store settings.json with error ")) << logged[0];
  // The failed save loses nothing in memory: the value can still be read.
  EXPECT_EQ(*call("get", {{"key", "autoPlay"}}), Json(true));
}

TEST_F(StoreFixture, OperationsAnswerWithValues) {
  ASSERT_TRUE(call("set", {{"key", "a"}, {"value", 1}}));
  ASSERT_TRUE(call("set", {{"key", "b"}, {"value", "x"}}));
  EXPECT_EQ(*call("has", {{"key", "a"}}), Json(true));
  EXPECT_EQ(*call("keys", Json::object()), Json::parse(R"(["a","b"])"));
  EXPECT_EQ(*call("entries", Json::object()), Json::parse(R"([["a",1],["b","x"]])"));
  EXPECT_EQ(*call("delete", {{"key", "a"}}), Json(true));
  EXPECT_EQ(*call("length", Json::object()), Json(1));
  EXPECT_EQ(*call("save", Json::object()), Json(nullptr));
  // No timer has been run in this test, so the file shows that the save operation writes at once.
  EXPECT_EQ(slurp(settings()), "{\n  \"b\": \"x\"\n}");
  ASSERT_TRUE(call("clear", Json::object()));
  EXPECT_EQ(*call("values", Json::object()), Json::array());
  // A request without a key or path is an error, unlike a key that is merely absent, which answers
  // null.
  EXPECT_FALSE(call("get", Json::object()));                      // no key
  EXPECT_FALSE(store_operation(stores, "get", {{"key", "a"}}));   // no path
  EXPECT_FALSE(store_operation(stores, "load", {{"path", "../escape.json"}}));
}
