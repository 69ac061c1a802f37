// The manifest over HTTPS from a server whose certificate comes from a
// certificate authority made here: trusted only when that authority is
// given to the client, never by default.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "net/http_client.hpp"
#include "sync/manifest_fetch.hpp"
#include "support/cdn.hpp"

namespace quarnel {
namespace {

TEST(Https, ManifestFromServerSignedByTestAuthority) {
  testing::TempDir dir;
  auto p = [&](const char* name) { return (dir.path() / name).string(); };
  ASSERT_TRUE(testsupport::make_test_authority(dir.path()));

  auto release = testing::make_release({{"a.txt", "a"}});
  httplib::SSLServer server(p("server.pem").c_str(), p("server.key").c_str());
  ASSERT_TRUE(server.is_valid());
  std::string manifest = release.manifest_json();
  server.Get("/cdn/manifest.json", [manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  server.set_keep_alive_max_count(1);  // lets stop() return at once
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string base = "https://127.0.0.1:" + std::to_string(port) + "/cdn";

  auto client = http::make_client();
  ASSERT_TRUE(client.has_value());
  auto untrusted = fetch_manifest(**client, base);
  http::set_ca_file_for_tests(p("ca.pem"));
  auto trusted = fetch_manifest(**client, base);
  http::set_ca_file_for_tests("");
  server.stop();
  thread.join();

  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().text.starts_with("Failed to fetch manifest: ")) << untrusted.error().text;
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(trusted->archive.hash, release.manifest.archive.hash);
}

}  // namespace
}  // namespace quarnel
