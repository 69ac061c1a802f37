// The archive over several connections at once: whatever the server does
// with the parts, the installation ends equal to the release and the run
// says what happened; a stop ends every part, and a killed run resumes with
// every part it held.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/cdn.hpp"
#include "sync/run.hpp"
#include "transfer.hpp"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::Cdn;
using testing::EventLog;
using testing::Release;
using testing::TempDir;

// Sends [offset, offset + length) of `body` in 16 KiB pieces, `pause` after
// each; `cut_at` bytes into the answer the connection is dropped instead.
void serve_paced(httplib::Response& res, std::shared_ptr<const std::string> body, std::chrono::milliseconds pause,
                 std::size_t cut_at = SIZE_MAX) {
  auto sent = std::make_shared<std::size_t>(0);
  res.set_content_provider(body->size(), "application/zip",
                           [body, pause, cut_at, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (*sent >= cut_at) return false;
                             std::size_t n = std::min<std::size_t>({16 * 1024, length, cut_at - *sent});
                             std::this_thread::sleep_for(pause);
                             *sent += n;
                             return sink.write(body->data() + offset, n);
                           });
}

// The first byte a request's Range asks for; nothing without one.
std::optional<std::uint64_t> range_start(const httplib::Request& req) {
  auto h = req.get_header_value("Range");
  if (!h.starts_with("bytes=")) return std::nullopt;
  return std::stoull(h.substr(6));
}

struct ParallelTest : ::testing::Test {
  void SetUp() override {
    // Several connections from the start and small parts, so a 4 MiB
    // archive is spread over many requests.
    set_parallel_tuning_for_tests({.cap = 4, .initial = 4, .min_parallel = 0, .part_time = 100ms,
                                   .min_part = 128 * 1024, .max_part = 256 * 1024, .min_split = 32 * 1024,
                                   .probe = 100ms});
  }
  void TearDown() override { set_parallel_tuning_for_tests({}); }

  const Release release = testing::make_release({{"quarn", testsupport::random_bytes(4u << 20, 3)},
                                                 {"data/readme.txt", "parts arrive in any order"}});
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>(release.archive);
  Cdn cdn;
  TempDir root;
  fs::path install = root.path() / "quarn";
  std::vector<std::string> notes;
  int connections = 0;

  Result<DownloadOutcome> sync(EventLog& events, std::stop_token stop = {}) {
    SyncOptions hooks;
    hooks.stop = stop;
    hooks.note = [this](const std::string& line) { notes.push_back(line); };
    hooks.connections = [this](int n) { connections = n; };
    return synchronise(events.app(), testing::client(), cdn.base(), install, [] { return false; }, hooks);
  }
};

// Progress sums every part: it goes back only when the transfer starts
// again from zero (`restarts` times), and ends at the total.
void expect_progress_forward(const EventLog& log, int restarts) {
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  int back = 0;
  for (const auto& e : log.named("download-progress")) {
    const auto received = e.payload["received"].get<std::uint64_t>();
    back += received < last;
    last = received;
    total = e.payload["total"].get<std::uint64_t>();
  }
  EXPECT_EQ(back, restarts);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(last, total);
}

// At the end, a connection with nothing left halves another's stretch only
// when that one would otherwise hold the transfer up: a split costs the
// taker a round trip, and the cut connection is closed.
TEST(SplitChoice, OnlyAStretchThatWouldTakeLongerThanTheLimitAtItsOwnRate) {
  const ParallelTuning tune{.min_split = 64 * 1024, .split_after = 1000ms};
  constexpr double MiB = 1024 * 1024;
  struct Row {
    const char* name;
    std::vector<Stretch> stretches;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Row> rows = {
      {"nothing in flight", {}, std::nullopt},
      {"every stretch done within the limit", {{4u << 20, 8 * MiB}, {1u << 20, 2 * MiB}}, std::nullopt},
      {"one past the limit", {{4u << 20, 8 * MiB}, {4u << 20, 1 * MiB}}, 1},
      {"the longest of several past it, not the largest", {{8u << 20, 4 * MiB}, {4u << 20, 1 * MiB}}, 1},
      {"a stalled one (no bytes last period)", {{1u << 20, 8 * MiB}, {1u << 20, 0.0}}, 1},
      {"no rate measured yet", {{16u << 20, std::nullopt}}, std::nullopt},
      {"half below the smallest split", {{100 * 1024, 1024.0}}, std::nullopt},
      {"exactly at the limit", {{2u << 20, 2 * MiB}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stretch_to_split(row.stretches, tune), row.chosen);
  }
}

TEST_F(ParallelTest, WhateverTheServerDoesWithThePartsTheInstallationEqualsTheRelease) {
  enum class Used { Several, One, Any };
  struct Case {
    const char* name;
    bool ranges;  // whether the server honours Range at all
    // How the n-th archive request (from 0) is answered.
    std::function<void(int n, const httplib::Request&, httplib::Response&)> answer;
    Used used;
    int restarts = 0;  // times the whole archive is started again from zero
    std::function<void()> also = {};
  };
  const auto size = static_cast<double>(body->size());
  // The Range of the request that crawls, and the starts of all the others.
  auto crawling = std::make_shared<std::string>();
  auto starts = std::make_shared<std::vector<std::uint64_t>>();
  auto seen = std::make_shared<std::mutex>();
  const std::vector<Case> cases = {
      {"parts answered out of order", true,
       [&](int, const httplib::Request& req, httplib::Response& res) {
         // The higher a part, the sooner it is answered.
         if (auto from = range_start(req); from && *from > 0) {
           std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(300 * (1 - *from / size))));
         }
         serve_paced(res, body, 2ms);
       },
       Used::Several},
      {"a part cut off halfway", true,
       [&](int n, const httplib::Request&, httplib::Response& res) {
         serve_paced(res, body, 2ms, n == 2 ? 64 * 1024 : SIZE_MAX);
       },
       Used::Several},
      {"a part that crawls is split by the connections that are done", true,
       [&](int n, const httplib::Request& req, httplib::Response& res) {
         const bool crawls = n == 1;
         {
           std::lock_guard lock(*seen);
           if (crawls) *crawling = req.get_header_value("Range");
           if (auto from = range_start(req); from && !crawls) starts->push_back(*from);
         }
         serve_paced(res, body, crawls ? 600ms : 2ms);
       },
       Used::Several, 0,
       [&] {
         // Another connection took the top of the crawling part's range.
         std::lock_guard lock(*seen);
         unsigned long long first = 0, last = 0;
         ASSERT_EQ(std::sscanf(crawling->c_str(), "bytes=%llu-%llu", &first, &last), 2) << *crawling;
         EXPECT_TRUE(std::ranges::any_of(*starts, [&](std::uint64_t at) { return at > first && at <= last; }))
             << *crawling;
       }},
      {"200 with the whole archive to every Range, under the same validator", true,
       [&](int, const httplib::Request& req, httplib::Response& res) {
         const_cast<httplib::Request&>(req).ranges.clear();  // answered as if Range were not there
         serve_paced(res, body, 2ms);
       },
       Used::Any},
      {"no validator and no Range support", false,
       [&](int, const httplib::Request&, httplib::Response& res) { serve_paced(res, body, 2ms); }, Used::One},
      {"the validator changes midway, If-Range then no longer matches", true,
       [&](int n, const httplib::Request&, httplib::Response& res) {
         if (n == 2) cdn.set_etag("\"v2\"");
         serve_paced(res, body, 2ms);
       },
       Used::Any},
      {"a part answered 206 under another validator", true,
       [&](int n, const httplib::Request& req, httplib::Response& res) {
         if (n >= 2 && range_start(req)) res.set_header("ETag", "\"other\"");
         serve_paced(res, body, 2ms);
       },
       Used::One, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::remove_all(root.path() / "temp");
    EventLog log;
    notes.clear();
    connections = 0;
    cdn.publish(release);
    cdn.set_etag("\"v1\"");
    cdn.ranges = c.ranges;
    auto count = std::make_shared<std::atomic<int>>(0);
    cdn.on_archive([&c, count](const httplib::Request& req, httplib::Response& res) { c.answer((*count)++, req, res); });

    auto r = sync(log);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*r));
    for (const auto& [path, content] : release.files) EXPECT_EQ(testing::read_file(install / path), content) << path;
    auto done = log.named("download-complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].payload["success"].get<bool>());
    expect_progress_forward(log, c.restarts);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front(), "whole archive");
    EXPECT_FALSE(fs::exists(root.path() / "temp"));
    if (c.used == Used::Several) {
      EXPECT_GT(connections, 1);
      // Every part after the first connection's was a ranged request tied to the version.
      int ranged = 0;
      for (const auto& range : cdn.archive_ranges()) ranged += range.empty() ? 0 : 1;
      EXPECT_GE(ranged, 2);
    } else if (c.used == Used::One) {
      // One connection took it all (again, when mixed answers were dropped).
      EXPECT_EQ(connections, 1);
      EXPECT_EQ(notes, std::vector<std::string>(1 + c.restarts, "whole archive"));
    }
    if (c.also) c.also();
  }
}

#ifndef _WIN32  // what follows reads /proc and runs quarnelctl, which Windows builds lack
// Threads of this process, and its TCP connections to `port` that are still open.
std::size_t thread_count() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

int open_connections_to(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  int n = 0;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    const int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (remote_port == port && state == "01") ++n;  // ESTABLISHED, from the client's side
  }
  return n;
}

TEST_F(ParallelTest, AStopWithPartsInFlightEndsThemAllAndLeavesNoThreadOrConnection) {
  cdn.ranges = true;
  cdn.publish(release);
  std::atomic<int> serving{0};
  std::atomic<int> closed_by_client{0};
  // Every answer sends a little, then waits far longer than the test takes.
  cdn.on_archive([&](const httplib::Request&, httplib::Response& res) {
    ++serving;
    res.set_content_provider(body->size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (!sink.write(body->data() + offset, 16 * 1024)) return false;
      for (int i = 0; i < 600; ++i) {
        if (!sink.is_writable()) {
          ++closed_by_client;
          return false;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    });
  });
  // The server's own workers are all up once it has answered a request.
  http::Request warm;
  warm.url = cdn.base() + "/manifest.json";
  ASSERT_TRUE(http::get(testing::client(), warm).has_value());
  const std::size_t threads_before = thread_count();
  std::stop_source stop;
  std::jthread stopper([&] {
    for (int i = 0; i < 500 && serving.load() < 4; ++i) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EventLog log;
  auto r = sync(log, stop.get_token());
  stopper.join();
  EXPECT_GE(serving.load(), 4) << "the parts were never in flight together";
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*r));
  EXPECT_TRUE(log.named("download-complete").empty());
  // A thread or socket being closed may take a moment to leave /proc.
  for (int i = 0; i < 100 && (thread_count() > threads_before || open_connections_to(cdn.port()) > 0); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(open_connections_to(cdn.port()), 0);
  // Every part was ended by the client, none by the server giving up.
  for (int i = 0; i < 100 && closed_by_client.load() < serving.load(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(closed_by_client.load(), serving.load());
}

// `quarnelctl sync` killed outright while several parts are held: the next
// run asks for none of the bytes the sidecar names.
TEST(QuarnelctlParallel, AKillWithSeveralPartsHeldIsResumedWithoutFetchingThemAgain) {
  Cdn cdn;
  auto release = testing::make_release({{"quarn", testsupport::random_bytes(32u << 20, 11)}});
  cdn.publish(release);
  cdn.ranges = true;
  auto body = std::make_shared<const std::string>(release.archive);
  // Each connection at about 3 MB/s: more connections add throughput, so
  // the transfer spreads out over several.
  cdn.on_archive([body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body->size(), "application/zip", [body](size_t offset, size_t length, httplib::DataSink& sink) {
      std::this_thread::sleep_for(5ms);
      return sink.write(body->data() + offset, std::min<std::size_t>(16 * 1024, length));
    });
  });
  TempDir root;
  const fs::path sidecar = root.path() / "temp" / "client.zip.ranges.json";
  const std::string install = (root.path() / "quarn").string();
  const std::string base = cdn.base();

  const pid_t child = fork();
  if (child == 0) {
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, STDOUT_FILENO);
    execl(QUARNELCTL, QUARNELCTL, "sync", "--cdn", base.c_str(), "--dir", install.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GE(child, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(sidecar)) {
      auto doc = Json::parse(testing::read_file(sidecar), nullptr, false);
      if (doc.is_object() && doc["ranges"].size() >= 3) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  auto doc = Json::parse(testing::read_file(sidecar), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  for (const auto& r : doc["ranges"]) held.emplace_back(r[0].get<std::uint64_t>(), r[1].get<std::uint64_t>());
  ASSERT_GE(held.size(), 3u) << "never held several parts at once";

  const std::size_t asked_before = cdn.archive_ranges().size();
  cdn.publish(release);
  auto again = testsupport::run_captured(std::string(QUARNELCTL) + " sync --cdn '" + base + "' --dir '" + install + "'");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("resumed at"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("connections: "), std::string::npos) << again.out;
  EXPECT_EQ(testing::read_file(root.path() / "quarn" / "quarn"), release.files.at("quarn"));
  const auto ranges = cdn.archive_ranges();
  ASSERT_GT(ranges.size(), asked_before);
  for (std::size_t i = asked_before; i < ranges.size(); ++i) {
    const std::string& range = ranges[i];
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    const auto dash = range.find('-');
    const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
    const std::uint64_t end = dash + 1 == range.size() ? release.archive.size() : std::stoull(range.substr(dash + 1)) + 1;
    for (const auto& [s, e] : held) {
      // An open-ended request stops where held bytes begin, so only a closed
      // range is held to the letter.
      if (dash + 1 != range.size()) EXPECT_TRUE(end <= s || first >= e) << range << " asks again for held bytes";
      else EXPECT_TRUE(first >= e || first < s) << range << " starts inside held bytes";
    }
  }
}
#endif

}  // namespace
}  // namespace quarnel
