/*
 * Checks how a launcher configuration value is chosen for a platform, what the embedded document
 * contains and when it may be read. The resolve tests pass document and platform as arguments and
 * so need no setup. Lookups through get_config or get_platform_value use process-wide state that
 * must be initialised exactly once, which is why the misuse cases run as death tests.
 */
#include <gtest/gtest.h>

#include "support/config_once.hpp"

#include "commands/get_config.hpp"
#include "platform/config.hpp"

namespace quarnel::config {
namespace {

// Each member exercises one rule of resolve, with the member names of the value deciding whether
// it is split by platform.
const Json kDocument = Json::parse(R"({
  "PLAIN": "text",
  "NOTHING": null,
  "NUMBER": 7,
  "LIST": ["a", "b"],
  "NOT_PER_PLATFORM": {"linuxish": 1, "other": 2},
  "ALL": {"windows": "w", "linux": "l", "macos": "m"},
  "NO_LINUX": {"windows": "w", "macos": "m"},
  "ONLY_MACOS": {"macos": {"OpenGL": "Quarn.app"}},
  "NESTED": {"linux": {"windows": "inner"}}
})");

struct Case {
  const char* key;
  Platform platform;
  // Empty means the key has no value for the platform. That differs from a JSON null, which is a
  // real value, as the NOTHING case shows.
  std::optional<Json> expected;
};

TEST(ConfigResolve, FollowsThePlatformRules) {
  // One platform name among the members is enough to make an object per-platform. NO_LINUX on
  // Linux therefore gives nothing rather than the whole object, while linuxish is no platform name
  // and leaves its object whole. NESTED is unwrapped once, so the inner windows member stays.
  const Case cases[] = {
      {"PLAIN", Platform::Linux, Json("text")},
      {"NOTHING", Platform::Macos, Json(nullptr)},
      {"NUMBER", Platform::Windows, Json(7)},
      {"LIST", Platform::Linux, Json::array({"a", "b"})},
      // An object without any platform member is an ordinary value.
      {"NOT_PER_PLATFORM", Platform::Linux, Json{{"linuxish", 1}, {"other", 2}}},
      {"ALL", Platform::Windows, Json("w")},
      {"ALL", Platform::Linux, Json("l")},
      {"ALL", Platform::Macos, Json("m")},
      {"NO_LINUX", Platform::Linux, std::nullopt},
      {"NO_LINUX", Platform::Macos, Json("m")},
      {"ONLY_MACOS", Platform::Windows, std::nullopt},
      {"ONLY_MACOS", Platform::Macos, Json{{"OpenGL", "Quarn.app"}}},
      // Only the top level is examined.
      {"NESTED", Platform::Linux, Json{{"windows", "inner"}}},
      {"plain", Platform::Linux, std::nullopt},
      {"ABSENT", Platform::Linux, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " on " + std::string(platform_key(c.platform)));
    EXPECT_EQ(resolve(kDocument, c.key, c.platform), c.expected);
  }
}

TEST(ConfigResolve, ShippedDocumentPerPlatform) {
  auto doc = parse_document(embedded_document());
  ASSERT_TRUE(doc) << doc.error();
  auto mac = resolve(*doc, "CLIENTS", Platform::Macos);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->dump(), R"({"OpenGL":"Quarn.app"})");
  auto windows = resolve(*doc, "CLIENTS", Platform::Windows);
  ASSERT_TRUE(windows);
  // Objects reach the page with their members in key order.
  EXPECT_EQ(windows->dump(),
            R"({"64-bit DirectX":"quarn_dx_x64.exe","64-bit OpenGL":"quarn_gl_x64.exe"})");
  for (auto platform : {Platform::Windows, Platform::Linux, Platform::Macos}) {
    auto cdn = resolve(*doc, "S3_CDN_URL", platform);
    ASSERT_TRUE(cdn && cdn->is_string());
    // For Linux the address has to end in /client/linux/latest, so the platform key also names the
    // directory on the server.
    EXPECT_TRUE(cdn->get<std::string>().ends_with(
        "/client/" + std::string(platform_key(platform)) + "/latest"));
  }
  EXPECT_EQ(resolve(*doc, "AUTO_UPDATE_URL", Platform::Linux)->get<std::string>().find("://"),
            std::string::npos);
}

TEST(ConfigDocument, ShippedTextForm) {
  std::string_view text = embedded_document();
  ASSERT_TRUE(text.ends_with("}\n"));
  auto doc = parse_document(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 8u);
  // Two-space indentation, members in the documented order.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
  // Writing the parsed text out again must reproduce it byte for byte. The ordered type is needed
  // because the plain one sorts members by key and would lose the document's order.
  EXPECT_EQ(ordered.dump(2) + "\n", text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"WEBSITE_URL", "WIKI_URL", "REGISTER_URL",
                                            "DISCORD_INVITE", "API_URL", "AUTO_UPDATE_URL",
                                            "S3_CDN_URL", "CLIENTS"}));
}

TEST(ConfigDocument, ParseErrorCarriesTheParserMessage) {
  // The text stops after the colon, so the parser fails at the end of input and its own message
  // must follow the fixed prefix.
  auto doc = parse_document("{\"A\": ");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().text.starts_with("Invalid launcher-config.json: ")) << doc.error().text;
  EXPECT_NE(doc.error().text.find("parse error"), std::string::npos) << doc.error().text;
}

TEST(ConfigLifecycleDeathTest, LookupBeforeInitIsFatal) {
  // The threadsafe style starts the test binary afresh for the child, so it begins uninitialised
  // even if another test here has already filled the configuration.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(get_platform_value("CLIENTS"), testing::ExitedWithCode(101),
              "Config not initialized");
}

TEST(ConfigLifecycleDeathTest, SecondInitIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        init_config();
        init_config();
      },
      testing::ExitedWithCode(101), "Config already initialized");
}

TEST(GetConfig, AnswersForTheBuildPlatform) {
  // Uses the shared helper and not init_config, because a second initialisation in the same
  // process is fatal. The expected values are the Linux ones.
  testing_support::ensure_config();
  EXPECT_EQ(get_config("CLIENTS")->dump(), R"({"OpenGL":"quarn"})");
  EXPECT_TRUE(get_config("S3_CDN_URL")->is_string());
  // Keys are case-sensitive, so clients does not find CLIENTS.
  auto missing = get_config("clients");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Config key 'clients' not set for platform 'linux'");
}

}  // namespace
}  // namespace quarnel::config
