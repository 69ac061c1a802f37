// Transfers over HTTPS with HTTP/2, against nginx with a certificate from an
// authority made here: the many small ranges of an update share one
// connection, while the parts of one archive each take a connection of their
// own (on a lossy link, parts sharing one connection would stall together).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "net/http_client.hpp"
#include "support/cdn.hpp"
#include "sync/plan.hpp"
#include "sync/run.hpp"
#include "transfer.hpp"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::Release;
using testing::TempDir;
namespace fs = std::filesystem;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

// One request as nginx logged it.
struct Logged {
  std::string connection;
  std::string protocol;
  std::string uri;
  std::string range;
};

class Http2Server : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::have_tool("nginx")) GTEST_SKIP() << "nginx is not installed";
    auto p = [&](const char* name) { return (dir_.path() / name).string(); };
    ASSERT_TRUE(testsupport::make_test_authority(dir_.path()));
    fs::create_directories(dir_.path() / "www");
    fs::create_directories(dir_.path() / "tmp");
    // The workers read the files as the master's user when it is root.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    port_ = free_port();
    std::ofstream(p("nginx.conf")) << fmt::format(R"(
{user}
daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format conn '$connection $server_protocol $uri "$http_range" $msec $request_time $status $body_bytes_sent';
  access_log {d}/access.log conn;
  client_body_temp_path {d}/tmp; proxy_temp_path {d}/tmp; fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp; scgi_temp_path {d}/tmp;
  types {{ application/zip zip; application/json json; }}
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    root {d}/www;
    # Slow enough per request that several parts of one archive overlap.
    location /whole/ {{ limit_rate 2m; }}
  }}
}}
)",
                                                  fmt::arg("user", ::geteuid() == 0 ? "user root;" : ""),
                                                  fmt::arg("d", dir_.path().string()), fmt::arg("port", port_));
    nginx_ = fork();
    if (nginx_ == 0) {
      execlp("nginx", "nginx", "-c", p("nginx.conf").c_str(), "-p", dir_.path().c_str(), nullptr);
      _exit(127);
    }
    ASSERT_GT(nginx_, 0);
    for (int i = 0; i < 200 && !port_open(port_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(port_open(port_)) << "nginx did not start";
    http::set_ca_file_for_tests(p("ca.pem"));
  }
  void TearDown() override {
    http::set_ca_file_for_tests("");
    set_parallel_tuning_for_tests({});
    if (nginx_ > 0) {
      kill(nginx_, SIGTERM);  // at once: the client keeps its connections open
      waitpid(nginx_, nullptr, 0);
    }
  }

  std::string publish(const std::string& name, const Release& release) {
    const fs::path at = dir_.path() / "www" / name;
    fs::create_directories(at);
    testing::write_file(at / "manifest.json", release.manifest_json());
    testing::write_file(at / release.manifest.archive.name, release.archive);
    return fmt::format("https://127.0.0.1:{}/{}", port_, name);
  }

  // The requests for `uri` logged so far.
  std::vector<Logged> requests(const std::string& uri) {
    std::vector<Logged> out;
    std::ifstream in(dir_.path() / "access.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      Logged l;
      fields >> l.connection >> l.protocol >> l.uri;
      std::getline(fields, l.range);
      if (l.uri == uri) out.push_back(l);
    }
    return out;
  }

  Result<DownloadOutcome> sync(const std::string& base) {
    EventLog events;
    SyncOptions options;
    return synchronise(events.app(), testing::client(), base, install_, [] { return false; }, options);
  }

  void expect_installed(const Release& release) {
    for (const auto& [path, content] : release.files) EXPECT_EQ(testing::read_file(install_ / path), content) << path;
  }

  TempDir dir_;
  fs::path install_ = dir_.path() / "quarn";
  int port_ = 0;
  pid_t nginx_ = -1;
};

TEST_F(Http2Server, TheRangesOfAnUpdateShareOneConnection) {
  // Folders of a large file that stays and a small one that changes, so the
  // update fetches one range per folder (the large files keep the small ones
  // further apart than neighbouring ranges are merged across).
  std::map<std::string, std::string> v1, v2;
  for (int i = 0; i < 40; ++i) {
    const std::string big = testsupport::random_bytes(kCoalesceGap + 16 * 1024, static_cast<unsigned>(i));
    v1[fmt::format("d{:02}/big.bin", i)] = v2[fmt::format("d{:02}/big.bin", i)] = big;
    v1[fmt::format("d{:02}/small.txt", i)] = fmt::format("folder {}, release 1\n", i);
    v2[fmt::format("d{:02}/small.txt", i)] = fmt::format("folder {}, release 2\n", i);
  }
  const Release r1 = testing::make_release(v1), r2 = testing::make_release(v2);
  auto first = sync(publish("r1", r1));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto second = sync(publish("r2", r2));
  ASSERT_TRUE(second.has_value()) << second.error().text;
  expect_installed(r2);

  const auto logged = requests("/r2/client.zip");
  std::set<std::string> connections;
  int ranged = 0;
  for (const auto& l : logged) {
    EXPECT_EQ(l.protocol, "HTTP/2.0");
    ranged += l.range != " \"-\"";
    connections.insert(l.connection);
  }
  EXPECT_GE(ranged, 40) << "not a ranged update";
  EXPECT_EQ(connections.size(), 1u) << ranged << " ranged requests";
}

TEST_F(Http2Server, ThePartsOfOneArchiveTakeConnectionsOfTheirOwn) {
  set_parallel_tuning_for_tests({.cap = 4, .initial = 4, .min_parallel = 0, .part_time = 100ms,
                                 .min_part = 256 * 1024, .max_part = 512 * 1024, .min_split = 128 * 1024});
  const Release release = testing::make_release({{"quarn", testsupport::random_bytes(8u << 20, 5)}});
  auto done = sync(publish("whole", release));
  ASSERT_TRUE(done.has_value()) << done.error().text;
  expect_installed(release);

  std::set<std::string> connections;
  int parts = 0;
  for (const auto& l : requests("/whole/client.zip")) {
    EXPECT_EQ(l.protocol, "HTTP/2.0");
    parts += l.range != " \"-\"";
    connections.insert(l.connection);
  }
  ASSERT_GE(parts, 1) << "the archive came over one connection";
  EXPECT_GE(connections.size(), 2u) << parts << " parts";
}

}  // namespace
}  // namespace quarnel
