// Version order, dates, endpoint addresses and release manifests.
#include <gtest/gtest.h>

#include "updater/minisign.hpp"
#include "updater/release.hpp"
#include "updater/rfc3339.hpp"
#include "updater/semver.hpp"
#include "updater/settings.hpp"

namespace quarnel::updater {
namespace {

TEST(Semver, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of compare(a, b)
  };
  const Case cases[] = {
      {"0.3.0", "0.2.1", 1},
      {"0.2.1", "0.2.1", 0},
      {"0.2.0", "0.2.1", -1},
      {"0.10.0", "0.9.9", 1},       // numeric, not textual
      {"1.0.0", "0.99.99", 1},
      {"0.2.1+1", "0.2.1", 1},      // build metadata ranks above none
      {"0.2.1+2", "0.2.1+1", 1},
      {"0.2.1+10", "0.2.1+9", 1},   // numeric identifiers numerically
      {"0.2.1+a", "0.2.1+1", 1},    // alphanumeric above numeric
      {"0.2.1-beta", "0.2.1", -1},  // pre-release ranks below the release
      {"0.2.1-alpha", "0.2.1-beta", -1},
      {"0.2.1-alpha.1", "0.2.1-alpha", 1},
      {"0.2.1-2", "0.2.1-10", -1},
      {"0.2.1-rc.1+5", "0.2.1-rc.1", 1},
      {"0.2.2-alpha", "0.2.1+99", 1},
      {"v0.3.0", "0.3.0", 0},
      {"vv1.0.0", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a.has_value()) << c.a << ": " << a.error();
    ASSERT_TRUE(b.has_value()) << c.b << ": " << b.error();
    auto order = compare(*a, *b);
    int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
  }
}

TEST(Semver, CanonicalFormAndRejects) {
  EXPECT_EQ(to_string(*parse_version("v0.3.0")), "0.3.0");
  EXPECT_EQ(to_string(*parse_version("1.2.3-rc.1+build.7")), "1.2.3-rc.1+build.7");
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                          "1.2.3-01", "x1.2.3", "1.2.3 ", "1.2.3-a_b", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << "'" << bad << "'";
  }
}

TEST(Rfc3339, Table) {
  for (const char* good : {"2020-06-22T19:25:57Z", "2020-06-22t19:25:57z", "2024-02-29T00:00:00Z",
                           "2020-06-22T19:25:57.123456+02:00", "2016-12-31T23:59:60Z",
                           "2020-06-22T19:25:57-05:30"}) {
    EXPECT_TRUE(is_rfc3339(good)) << good;
  }
  for (const char* bad : {"2020-06-22", "2020-06-22 19:25:57Z", "2023-02-29T00:00:00Z",
                          "2020-13-01T00:00:00Z", "2020-04-31T00:00:00Z", "2020-06-22T24:00:00Z",
                          "2020-06-22T19:25:57", "2020-06-22T19:25:57.Z", "2020-06-22T19:25:57+0200",
                          "2020-06-22T19:25:57+24:00", "2020-06-22T19:25:57Zjunk", "yesterday"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

TEST(Endpoint, ExpandsPlainAndPercentEncodedVariables) {
  Target darwin = target_for(Platform::Macos, "x86_64");
  EXPECT_EQ(expand_endpoint("https://h/launcher/{{target}}/latest/latest.json", darwin, "0.2.1"),
            "https://h/launcher/darwin/latest/latest.json");
  EXPECT_EQ(expand_endpoint("https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                            "%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
                            darwin, "0.2.1"),
            "https://h/darwin/x86_64/0.2.1/app");
  Target linux_target = target_for(Platform::Linux, "x86_64");
  EXPECT_EQ(expand_endpoint("https://h/{{target}}-{{arch}}/{{bundle_type}}?v={{current_version}}",
                            linux_target, "0.2.1+build\n1"),
            "https://h/linux-x86_64/tar.gz?v=0.2.1%2Bbuild%0A1");
}

TEST(Endpoint, OnlyHttps) {
  EXPECT_TRUE(require_https("https://cdn.example/x").has_value());
  EXPECT_TRUE(require_https("HTTPS://cdn.example/x").has_value());
  for (const char* bad : {"http://cdn.example/x", "ftp://x", "cdn.example/x", ""}) {
    auto r = require_https(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  }
}

TEST(Endpoint, BuildSettingsAreHttpsWithTheReleasePath) {
  Settings s = build_settings();
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_TRUE(require_https(s.endpoints[0]).has_value());
  EXPECT_TRUE(s.endpoints[0].ends_with("/launcher/{{target}}/latest/latest.json"));
  EXPECT_EQ(s.current_version, "0.2.1");
  auto key = decode_public_key_base64(s.pubkey);
  EXPECT_TRUE(key.has_value()) << key.error();
  const std::vector<std::string> keys =
      config::kBuildPlatform == Platform::Windows
          ? std::vector<std::string>{"windows-x86_64-zip", "windows-x86_64"}
          : std::vector<std::string>{"linux-x86_64-tar.gz", "linux-x86_64"};
  EXPECT_EQ(platform_keys(s.target), keys);
}

Json entry(const char* url) { return Json{{"url", url}, {"signature", "c2ln"}}; }

TEST(ReleaseManifest, PlatformKeysInOrder) {
  Target darwin = target_for(Platform::Macos, "x86_64");
  Target linux_target = target_for(Platform::Linux, "x86_64");
  auto only_darwin = parse_release(
      Json{{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64", entry("https://a/d")}}}});
  ASSERT_TRUE(only_darwin.has_value()) << only_darwin.error();
  EXPECT_EQ(find_platform(*only_darwin, darwin)->url, "https://a/d");
  auto missing = find_platform(*only_darwin, linux_target);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "None of the fallback platforms `[\"linux-x86_64-tar.gz\", \"linux-x86_64\"]` were "
            "found in the response `platforms` object");

  auto both = parse_release(Json{{"version", "0.3.0"},
                                 {"url", "https://a/top"},
                                 {"signature", "c2ln"},
                                 {"platforms",
                                  {{"darwin-x86_64", entry("https://a/plain")},
                                   {"darwin-x86_64-app", entry("https://a/bundle")}}}});
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(find_platform(*both, darwin)->url, "https://a/bundle");

  auto aarch = parse_release(
      Json{{"version", "0.3.0"}, {"platforms", {{"darwin-aarch64", entry("https://a/arm")}}}});
  EXPECT_FALSE(find_platform(*aarch, darwin).has_value());

  auto single = parse_release(
      Json{{"version", "0.3.0"}, {"url", "https://a/one"}, {"signature", "c2ln"}});
  EXPECT_EQ(find_platform(*single, linux_target)->url, "https://a/one");

  // Windows asks for its ZIP first, then the plain key.
  Target windows = target_for(Platform::Windows, "x86_64");
  auto for_windows = parse_release(Json{{"version", "0.3.0"},
                                        {"platforms",
                                         {{"windows-x86_64", entry("https://a/plain")},
                                          {"windows-x86_64-zip", entry("https://a/zip")},
                                          {"linux-x86_64", entry("https://a/linux")}}}});
  ASSERT_TRUE(for_windows.has_value()) << for_windows.error();
  EXPECT_EQ(find_platform(*for_windows, windows)->url, "https://a/zip");
  auto plain_windows = parse_release(
      Json{{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", entry("https://a/plain")}}}});
  EXPECT_EQ(find_platform(*plain_windows, windows)->url, "https://a/plain");
  auto no_windows = find_platform(*only_darwin, windows);
  ASSERT_FALSE(no_windows.has_value());
  EXPECT_EQ(no_windows.error(),
            "None of the fallback platforms `[\"windows-x86_64-zip\", \"windows-x86_64\"]` were "
            "found in the response `platforms` object");
}

TEST(ReleaseManifest, InvalidManifests) {
  struct Case {
    Json body;
    const char* error;
  };
  const Case cases[] = {
      {Json{{"version", "0.3.0"}, {"signature", "c2ln"}},
       "the `url` field was not set on the updater response"},
      {Json{{"version", "0.3.0"}, {"url", "https://a/x"}},
       "the `signature` field was not set on the updater response"},
      {Json{{"version", "0.3.0"}, {"url", "https://a/x"}, {"signature", "s"},
            {"pub_date", "2020-06-22 19:25"}},
       "invalid value for `pub_date`: 2020-06-22 19:25"},
      {Json{{"url", "https://a/x"}, {"signature", "s"}}, "missing field `version`"},
      {Json{{"version", 3}, {"url", "https://a/x"}, {"signature", "s"}},
       "invalid type for `version`: integer `3`, expected a string"},
      {Json{{"version", "0.3"}, {"url", "https://a/x"}, {"signature", "s"}},
       "invalid version `0.3`: expected MAJOR.MINOR.PATCH"},
      {Json{{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://a/x"}}}}}},
       "invalid value for `platforms`: `linux-x86_64`: missing field `signature`"},
      {Json{{"version", "0.3.0"}, {"url", "relative/x"}, {"signature", "s"}},
       "invalid value for `url`: not an absolute address: relative/x"},
      {Json::array(), "invalid type: sequence, expected a release manifest object"},
  };
  for (const auto& c : cases) {
    auto r = parse_release(c.body);
    ASSERT_FALSE(r.has_value()) << c.body.dump();
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
  }
  auto ok = parse_release(Json{{"version", "0.3.0"}, {"url", "https://a/x"}, {"signature", "s"},
                               {"pub_date", "2020-06-22T19:25:57Z"}, {"notes", "n"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok->pub_date, "2020-06-22T19:25:57Z");
  EXPECT_EQ(*ok->notes, "n");
}

}  // namespace
}  // namespace quarnel::updater
