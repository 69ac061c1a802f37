// The check, the download and the install against a local HTTPS server with
// a test certificate authority.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "commands/bridge.hpp"
#include "updater/fixtures.hpp"
#include "updater/http.hpp"
#include "updater/service.hpp"
#include "updater/updater.hpp"
#include "sys/runtime.hpp"

namespace quarnel::updater {
namespace {

using namespace quarnel::test;

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_ca_bundle_for_tests(test_pki().ca_pem.string()); }
  static void TearDownTestSuite() { set_ca_bundle_for_tests(""); }

  void SetUp() override {
    key = make_key_pair(dir.path(), "release");
    write_file(root / "quarnel-launcher", "#!/bin/sh\necho 0.2.1\n", fs::perms(0755));
    write_file(root / "old-only.txt", "old");
    archive = make_targz({{"quarnel-launcher-0.3.0/quarnel-launcher", "#!/bin/sh\necho 0.3.0\n",
                           TarEntry::File, "", 0755},
                          {"quarnel-launcher-0.3.0/lib/data.bin", std::string(200000, 'q')}});
    write_file(dir.path() / "release.tar.gz", archive);
    signature = sign(key, dir.path() / "release.tar.gz");
    server.route("/release.tar.gz", HttpReply{200, archive});
  }

  Settings settings(std::string current = "0.2.1") const {
    return Settings{{server.url("/launcher/{{target}}/latest/latest.json")}, key.public_b64(),
                    std::move(current), target_for(Platform::Linux, "x86_64")};
  }

  void offer(const Json& manifest, int status = 200) {
    server.route("/launcher/linux/latest/latest.json",
                 HttpReply{status, manifest.dump(), "application/json"});
  }

  Json manifest(const std::string& version, std::string sig = "") const {
    if (sig.empty()) sig = signature;
    return Json{{"version", version},
                {"notes", "Faster start"},
                {"pub_date", "2024-05-01T12:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", server.url("/release.tar.gz")}, {"signature", sig}}}}}};
  }

  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "install")) {
      files[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    return files;
  }

  TempDir dir;
  fs::path root = dir.path() / "install" / "quarnel-launcher";
  MinisignKeyPair key;
  std::string archive, signature;
  HttpsServer server;
};

TEST_F(Https, CheckOffersANewerReleaseAsAHandle) {
  offer(manifest("v0.3.0"));
  std::vector<std::string> log;
  auto found = check(settings(), [&](std::string_view l) { log.emplace_back(l); });
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  const Update& u = **found;
  EXPECT_EQ(u.version, "0.3.0");
  EXPECT_EQ(u.current_version, "0.2.1");
  EXPECT_EQ(u.entry.url, server.url("/release.tar.gz"));
  Json handle = handle_json(7, u);
  EXPECT_EQ(handle, (Json{{"rid", 7},
                          {"currentVersion", "0.2.1"},
                          {"version", "0.3.0"},
                          {"date", "2024-05-01T12:00:00Z"},
                          {"body", "Faster start"},
                          {"rawJson", manifest("v0.3.0")}}));
  EXPECT_TRUE(log.empty());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["Accept"], "application/json");
  EXPECT_TRUE(requests[0].headers["User-Agent"].starts_with("quarnel-updater/"));
}

TEST_F(Https, CheckDecidesByVersionOrder) {
  struct Case {
    const char* offered;
    const char* current;
    bool update;
  };
  for (const Case& c : {Case{"0.3.0", "0.2.1", true}, Case{"0.2.1", "0.2.1", false},
                        Case{"0.2.0", "0.2.1", false}, Case{"v0.2.1", "0.2.1", false},
                        Case{"0.2.1+1", "0.2.1", true}, Case{"0.2.1-rc.1", "0.2.1", false}}) {
    offer(manifest(c.offered));
    auto found = check(settings(c.current));
    ASSERT_TRUE(found.has_value()) << c.offered << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.update) << c.offered << " against " << c.current;
  }
  // 204: no update and no error, whatever else the server might have said.
  offer(manifest("9.0.0"), 204);
  auto none = check(settings());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST_F(Https, CheckFailures) {
  std::vector<std::string> log;
  auto logger = [&](std::string_view l) { log.emplace_back(l); };

  server.route("/launcher/linux/latest/latest.json", HttpReply{500, "oops", "text/plain"});
  auto r = check(settings(), logger);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(log, std::vector<std::string>{"update endpoint did not respond with a successful status code"});

  log.clear();
  server.route("/launcher/linux/latest/latest.json", HttpReply{200, "<html>", "text/html"});
  r = check(settings(), logger);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("error decoding response body: ")) << r.error().text;

  Json bad_date = manifest("0.3.0");
  bad_date["pub_date"] = "May 1st";
  offer(bad_date);
  r = check(settings(), logger);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(log, std::vector<std::string>{"failed to deserialize update response: invalid value for `pub_date`: May 1st"});

  offer(Json{{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64", {{"url", server.url("/x")}, {"signature", "s"}}}}}});
  r = check(settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "None of the fallback platforms `[\"linux-x86_64-tar.gz\", \"linux-x86_64\"]` were found in the response `platforms` object");
  // The same manifest serves a macOS build asking for darwin-x86_64.
  Settings mac = settings();
  mac.endpoints = {server.url("/launcher/darwin/latest/latest.json")};
  mac.target = target_for(Platform::Macos, "x86_64");
  server.route("/launcher/darwin/latest/latest.json",
               HttpReply{200, Json{{"version", "0.3.0"}, {"url", server.url("/top")}, {"signature", "s"},
                                   {"platforms", {{"darwin-x86_64", {{"url", server.url("/x")}, {"signature", "s"}}}}}}.dump()});
  auto found = check(mac);
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "none" : found.error().text);
  EXPECT_EQ((*found)->entry.url, server.url("/x"));  // platforms win over the top-level url

  Settings insecure = settings();
  insecure.endpoints = {"http://127.0.0.1:1/launcher/{{target}}/latest/latest.json"};
  r = check(insecure);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The configured updater endpoint must use a secure protocol like `https`.");

  Settings none = settings();
  none.endpoints.clear();
  r = check(none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Updater does not have any endpoints set.");
}

TEST_F(Https, ServerCertificatesAreVerified) {
  offer(manifest("0.3.0"));
  set_ca_bundle_for_tests("");  // the system store does not know the test authority
  auto r = check(settings());
  set_ca_bundle_for_tests(test_pki().ca_pem.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("SSL certificate problem"), std::string::npos) << r.error().text;
}

// Redirects are followed, but only to https: a release must never arrive
// over plain text.
TEST_F(Https, RedirectsAreFollowedOnlyToHttps) {
  HttpReply to_https{302, "", "text/plain"};
  to_https.location = server.url("/release.tar.gz");
  server.route("/moved", to_https);
  auto followed = http_get(Request{server.url("/moved"), "application/octet-stream", {}});
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_TRUE(followed->body == archive);

  HttpReply to_http{302, "", "text/plain"};
  to_http.location = "http://127.0.0.1:1/release.tar.gz";
  server.route("/downgraded", to_http);
  auto refused = http_get(Request{server.url("/downgraded"), "application/octet-stream", {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with("error sending request for url (" + server.url("/downgraded") + "): "))
      << refused.error();
  // Refused for its scheme, not merely unreachable.
  EXPECT_NE(refused.error().text.find("Protocol \"http\""), std::string::npos) << refused.error().text;
}

std::vector<Json> collect(const Update& u, Result<std::vector<std::uint8_t>>& out) {
  std::vector<Json> messages;
  out = download(u, [&](const OrderedJson& m) { messages.push_back(Json::parse(m.dump())); });
  return messages;
}

TEST_F(Https, StalledDownloadFailsInsteadOfHanging) {
  offer(manifest("0.3.0"));
  auto found = check(settings());
  ASSERT_TRUE(found.has_value() && found->has_value());
  set_stall_limit_for_tests(1);
  HttpReply stalled{200, archive, "application/octet-stream", true};
  stalled.stall_ms = 10000;  // longer than the shortened limit, even when it fires late
  server.route("/release.tar.gz", stalled);
  Result<std::vector<std::uint8_t>> bytes;
  collect(**found, bytes);
  set_stall_limit_for_tests(60);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_NE(bytes.error().text.find("Operation too slow"), std::string::npos) << bytes.error().text;
}

TEST_F(Https, DownloadProgressMessages) {
  offer(manifest("0.3.0"));
  auto found = check(settings());
  ASSERT_TRUE(found.has_value() && found->has_value());
  Update u = **found;

  for (bool chunked : {false, true}) {
    server.route("/release.tar.gz", HttpReply{200, archive, "application/octet-stream", chunked});
    Result<std::vector<std::uint8_t>> bytes;
    auto messages = collect(u, bytes);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), archive);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), (Json{{"event", "Started"},
                                      {"data", {{"contentLength", chunked ? Json(nullptr) : Json(archive.size())}}}}));
    EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}}));
    std::size_t sum = 0;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
      ASSERT_EQ(messages[i]["event"], "Progress");
      sum += messages[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(sum, archive.size());
  }
  auto requests = server.requests();
  EXPECT_EQ(requests.back().headers["Accept"], "application/octet-stream");

  server.route("/release.tar.gz", HttpReply{200, ""});
  Result<std::vector<std::uint8_t>> bytes;
  EXPECT_EQ(collect(u, bytes), (std::vector<Json>{Json{{"event", "Finished"}}}));

  server.route("/release.tar.gz", HttpReply{404, "missing", "text/plain"});
  auto messages = collect(u, bytes);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "Download request failed with status: 404");
  EXPECT_TRUE(messages.empty());
}

TEST_F(Https, RefusedDownloadsLeaveTheLauncherUntouched) {
  const auto before = snapshot();
  auto other = make_key_pair(dir.path(), "other");
  const std::string by_other = sign(other, dir.path() / "release.tar.gz");
  struct Case {
    std::string name, served, signature, error;
  };
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 0x20;
  const Case cases[] = {
      {"tampered archive", tampered, signature, "The signature verification failed"},
      {"another key", archive, by_other,
       "The signature was created with a different key than the one provided"},
      {"malformed signature", archive, base64("untrusted comment: x\nnot a signature\n"),
       "Invalid encoding in minisign data"},
  };
  InstallOptions target{root, "quarnel-launcher", {}};
  for (const auto& c : cases) {
    server.route("/release.tar.gz", HttpReply{200, c.served});
    offer(manifest("0.3.0", c.signature));
    auto found = check(settings());
    ASSERT_TRUE(found.has_value() && found->has_value()) << c.name;
    auto r = download_and_install(**found, key.public_b64(), target, {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

// The page's path: updater.check, then updater.download_and_install with a
// channel, through the bridge.
TEST_F(Https, ServiceOperationsThroughTheBridge) {
  offer(manifest("0.3.0"));
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::int64_t, Json>> channel;
  runtime::ThreadPool tasks(1, 4);  // joined before what its tasks use goes
  Bridge bridge;
  bridge.app.tasks = &tasks;
  bridge.app.channel = [&](std::int64_t id, const std::string& message) {
    std::lock_guard lock(mutex);
    channel.emplace_back(id, Json::parse(message));
  };
  bridge.services.push_back(service(ServiceConfig{
      settings(), [&]() -> Result<InstallOptions> { return InstallOptions{root, "quarnel-launcher", {}}; },
      {}}));

  auto call = [&](const std::string& name, Json args) {
    std::optional<Answer> answer;
    handle_call(bridge, Caller{"main", true}, name, CallArgs{std::move(args)}, [&](Answer a) {
      std::lock_guard lock(mutex);
      answer = std::move(a);
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  };

  auto checked = call("updater.check", Json::object());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  Json handle = Json::parse(*checked);
  EXPECT_EQ(handle["version"], "0.3.0");

  auto bad = call("updater.download_and_install", Json{{"rid", handle["rid"]}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid args `channel` for command `updater.download_and_install`: "
                         "command updater.download_and_install missing required key channel");

  auto installed = call("updater.download_and_install", Json{{"rid", handle["rid"]}, {"channel", 3}});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, "null");
  ASSERT_GE(channel.size(), 3u);
  for (const auto& [id, message] : channel) EXPECT_EQ(id, 3);
  EXPECT_EQ(channel.front().second["event"], "Started");
  EXPECT_EQ(channel.back().second, (Json{{"event", "Finished"}}));
  EXPECT_EQ(run_command((root / "quarnel-launcher").string()).output, "0.3.0\n");
  EXPECT_FALSE(fs::exists(root / "old-only.txt"));

  // download, then install, as two operations.
  write_file(root / "quarnel-launcher", "#!/bin/sh\necho 0.2.1\n", fs::perms(0755));
  auto early = call("updater.install", Json{{"rid", handle["rid"]}});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), "The update has not been downloaded yet");
  ASSERT_TRUE(call("updater.download", Json{{"rid", handle["rid"]}, {"channel", 4}}).has_value());
  EXPECT_EQ(run_command((root / "quarnel-launcher").string()).output, "0.2.1\n");
  ASSERT_TRUE(call("updater.install", Json{{"rid", handle["rid"]}}).has_value());
  EXPECT_EQ(run_command((root / "quarnel-launcher").string()).output, "0.3.0\n");

  auto unknown = call("updater.download_and_install", Json{{"rid", 999}, {"channel", 1}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Unknown update handle 999");
}

// quarnelctl update check / install, as an operator runs them.
TEST_F(Https, QuarnelctlCheckAndInstall) {
  const std::string ctl = fmt::format("QUARNEL_TEST_CA_BUNDLE='{}' '{}/tests/updater/quarnelctl_update_under_test'",
                                      test_pki().ca_pem.string(), QUARNEL_BINARY_DIR);
  const std::string overrides = fmt::format("--endpoint '{}' --pubkey {}",
                                            server.url("/launcher/{{target}}/latest/latest.json"),
                                            key.public_b64());
  offer(manifest("0.3.0"));
  auto checked = run_command(ctl + " update check " + overrides + " --current-version 0.2.1");
  EXPECT_EQ(checked.status, 0) << checked.output;
  Json handle = Json::parse(checked.output, nullptr, false);
  ASSERT_FALSE(handle.is_discarded()) << checked.output;
  EXPECT_EQ(handle["version"], "0.3.0");
  EXPECT_FALSE(handle.contains("rid"));

  auto none = run_command(ctl + " update check " + overrides + " --current-version 0.3.0");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.output, "No update available\n");

  offer(manifest("0.3.0", base64("untrusted comment: x\nnot a signature\n")));
  auto refused = run_command(ctl + " update install " + overrides + " --install-dir '" + root.string() + "'");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.output.ends_with("Invalid encoding in minisign data\n")) << refused.output;
  EXPECT_EQ(run_command((root / "quarnel-launcher").string()).output, "0.2.1\n");

  offer(manifest("0.3.0"));
  auto installed = run_command(ctl + " update install " + overrides + " --install-dir '" + root.string() + "'");
  EXPECT_EQ(installed.status, 0) << installed.output;
  EXPECT_TRUE(installed.output.ends_with("Installed 0.3.0 into " + root.string() + "\n")) << installed.output;
  EXPECT_NE(installed.output.find("100%"), std::string::npos) << installed.output;
  EXPECT_EQ(run_command((root / "quarnel-launcher").string()).output, "0.3.0\n");

  auto insecure = run_command(ctl + " update check --endpoint http://127.0.0.1:1/latest.json");
  EXPECT_EQ(insecure.status, 1);
  EXPECT_EQ(insecure.output, "The configured updater endpoint must use a secure protocol like `https`.\n");
}

}  // namespace
}  // namespace quarnel::updater
