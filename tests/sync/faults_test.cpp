// Hostile and broken servers against a whole synchronisation run: each row
// shapes one answer and states the text the run ends with. Whatever the
// server does, no more than archive.size bytes ever reach the temp file.
#include <fmt/core.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "sync/run.hpp"
#include "net/http_client.hpp"
#include "support/cdn.hpp"
#include "sync/disk_space.hpp"
#include "sync/progress.hpp"
#include "sync/manifest_fetch.hpp"

namespace quarnel {
namespace {

using testing::Cdn;
using testing::EventLog;
using testing::Release;
using testing::TempDir;
using Handler = Cdn::Handler;
using namespace std::chrono_literals;

using testing::client;

// Large enough that a trickle cannot finish inside a one-second window.
Release big_release(std::string archive_name = "client.zip") {
  std::string noise;
  std::mt19937 random(7);
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>(random()));
  return testing::make_release({{"big.bin", noise}, {"quarn", "#!/bin/sh\n"}}, std::move(archive_name));
}

#ifndef _WIN32
// A listening socket whose accept queue is full: connecting to it hangs,
// as to a host that drops packets.
class Blackhole {
 public:
  Blackhole() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int& fd : fillers_) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~Blackhole() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/cdn", port_); }

 private:
  int listener_ = -1;
  int fillers_[3] = {-1, -1, -1};
  int port_ = 0;
};
#endif

// Watches the temp archive's size while a run goes on.
class SizeWatch {
 public:
  explicit SizeWatch(fs::path file)
      : thread_([this, file = std::move(file)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::error_code ec;
            auto size = fs::file_size(file, ec);
            if (!ec && size > largest_) largest_ = size;
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  std::uint64_t largest() {
    thread_.request_stop();
    thread_.join();
    return largest_;
  }

 private:
  std::atomic<std::uint64_t> largest_{0};
  std::jthread thread_;
};

// Sends `body` in `piece`-byte writes, `pause` apart, under `length`
// announced (none when nullopt), then ends or drops the connection.
Handler paced(std::string body, std::optional<std::size_t> length, std::size_t piece,
              std::chrono::milliseconds pause = 0ms) {
  return [=](const httplib::Request&, httplib::Response& res) {
    auto provide = [=](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        if (!length) sink.done();
        return !length || offset >= *length;  // short of the announced length: drop
      }
      if (pause > 0ms) std::this_thread::sleep_for(pause);
      return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
    };
    if (length) {
      res.set_content_provider(*length, "application/zip",
                               [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_chunked_content_provider("application/zip", provide);
    }
  };
}

Handler endless() {
  return [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [](size_t, httplib::DataSink& sink) {
      static const std::string block(16384, 'z');
      return sink.write(block.data(), block.size());
    });
  };
}

Handler status(int code) {
  return [code](const httplib::Request&, httplib::Response& res) { res.status = code; };
}

struct FaultRow {
  std::string name;
  std::function<Handler(const Release&)> archive;  // none: served normally
  Handler manifest;                                // none: served normally
  http::Limits limits;
  std::size_t manifest_limit = 256u * 1024 * 1024;
  bool unreachable = false;                        // the base address never answers
  std::function<std::string(std::uint64_t size)> last_text;
  enum Match { Exact, Prefix, Pattern } match = Exact;  // how last_text is compared
  int archive_requests = 0;
};

http::Limits short_window() {
  http::Limits l;
  l.window = 1s;
  return l;
}

http::Limits short_connect() {
  http::Limits l;
  l.connect = 1s;
  return l;
}

std::string last_text(const Result<DownloadOutcome>& r) {
  if (!r) return r.error().text;
  if (auto* failed = std::get_if<outcome::Failed>(&*r)) return failed->complete.errors.back();
  return "(the run did not fail)";
}

TEST(ServerFaults, EachEndsTheRunWithItsTextAndNothingBeyondTheArchiveSize) {
  const std::vector<FaultRow> rows = {
      {"endless body", [](const Release&) { return endless(); }, {}, {}, 256u << 20, false,
       [](auto size) { return fmt::format("Attempt 4: Archive size mismatch: expected {} bytes, got ", size); },
       FaultRow::Prefix, 4},
      {"length announcing more than the archive",
       [](const Release& r) { return paced(r.archive + std::string(1000, 'z'), r.archive.size() + 1000, 65536); }, {},
       {}, 256u << 20, false,
       [](auto size) {
         return fmt::format("Attempt 4: Archive size mismatch: expected {} bytes, got {} bytes", size, size + 1000);
       },
       FaultRow::Exact, 4},
      {"truncated under an honest length",
       [](const Release& r) { return paced(r.archive.substr(0, r.archive.size() / 2), r.archive.size(), 65536); }, {},
       {}, 256u << 20, false, [](auto) { return std::string("Attempt 4: Stream error: transfer closed with "); },
       FaultRow::Prefix, 4},
      {"truncated under a lying length",
       [](const Release& r) {
         auto half = r.archive.substr(0, r.archive.size() / 2);
         return paced(half, half.size(), 65536);
       },
       {}, {}, 256u << 20, false,
       [](auto size) {
         return fmt::format("Attempt 4: Archive size mismatch: expected {} bytes, got {} bytes", size, size / 2);
       },
       FaultRow::Exact, 4},
      {"trickle below the pace", [](const Release& r) { return paced(r.archive, r.archive.size(), 1024, 50ms); }, {},
       short_window(), 256u << 20, false,
       [](auto) { return std::string("Attempt 4: Stream error: Operation too slow: less than 61440 bytes received in 1 s"); },
       FaultRow::Exact, 4},
      {"archive not found", [](const Release&) { return status(404); }, {}, {}, 256u << 20, false,
       [](auto) { return std::string("Attempt 4: HTTP 404 Not Found"); }, FaultRow::Exact, 4},
      {"archive server error", [](const Release&) { return status(503); }, {}, {}, 256u << 20, false,
       [](auto) { return std::string("Attempt 4: HTTP 503 Service Unavailable"); }, FaultRow::Exact, 4},
      {"manifest server error", {}, status(500), {}, 256u << 20, false,
       [](auto) { return std::string("Manifest fetch failed with status: 500 Internal Server Error"); }, FaultRow::Exact, 0},
      {"manifest announcing too much", {},
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content_provider(1 << 20, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
           return sink.write("{", 1);
         });
       },
       {}, 4096, false,
       [](auto) { return std::string("Failed to parse manifest: error decoding response body: response body too large"); },
       FaultRow::Exact, 0},
      {"manifest without end", {},
       [](const httplib::Request&, httplib::Response& res) {
         res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
           static const std::string block(1024, ' ');
           return sink.write(block.data(), block.size());
         });
       },
       {}, 4096, false,
       [](auto) { return std::string("Failed to parse manifest: error decoding response body: response body too large"); },
       FaultRow::Exact, 0},
      {"manifest broken on its third line", {},
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content("{\n  \"version\": 1,\n  \"files\": {,}\n}", "application/json");
       },
       {}, 256u << 20, false,
       [](auto) { return std::string("Failed to parse manifest: invalid JSON: parse error at line 3, column 13: "); },
       FaultRow::Prefix, 0},
      {"server that never accepts", {}, {}, short_connect(), 256u << 20, true,
       [](auto) {
         return std::string(
             R"(Failed to fetch manifest: Failed to connect to 127\.0\.0\.1 port \d+ after 1\d\d\d ms: Timeout was reached)");
       },
       FaultRow::Pattern, 0},
  };

  const Release release = big_release();
  const auto size = release.manifest.archive.size;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cdn cdn;
    cdn.publish(release);
    if (row.archive) cdn.on_archive(row.archive(release));
    if (row.manifest) cdn.on_manifest(row.manifest);
#ifdef _WIN32
    // Winsock's accept queue cannot be filled to make a connect hang; the
    // connect time-out is the net suite's there.
    if (row.unreachable) continue;
    struct Blackhole {
      std::string base() const { return {}; }
    };
#endif
    std::optional<Blackhole> blackhole;
    if (row.unreachable) blackhole.emplace();
    TempDir root;
    const fs::path install = root.path() / "Quarnel" / "quarn";
    const fs::path temp = root.path() / "Quarnel" / "temp";
    http::set_limits_for_tests(row.limits);
    set_manifest_size_limit_for_tests(row.manifest_limit);
    EventLog log;
    SizeWatch watch(temp / release.manifest.archive.name);

    auto r = synchronise(log.app(), client(), row.unreachable ? blackhole->base() : cdn.base(), install,
                                   [] { return false; });

    http::set_limits_for_tests({});
    set_manifest_size_limit_for_tests(256u * 1024 * 1024);
    std::string text = last_text(r);
    std::string expected = row.last_text(size);
    switch (row.match) {
      case FaultRow::Exact: EXPECT_EQ(text, expected); break;
      case FaultRow::Prefix: EXPECT_TRUE(text.starts_with(expected)) << text; break;
      case FaultRow::Pattern: EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text; break;
    }
    EXPECT_EQ(cdn.archive_requests.load(), row.archive_requests);
#ifdef _WIN32
    // Wine grows a file by writing one byte past the new end and cutting it
    // off again, which the watch can catch; a server's extra bytes would be
    // many more than one.
    EXPECT_LE(watch.largest(), size + 1);
#else
    EXPECT_LE(watch.largest(), size);
#endif
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST(ArchiveNames, ReachTheServerExactlyWithTheirHash) {
  for (const char* name : {"my client.zip", "client.zip?x=1#y", "100%.zip", "ünï+cödé&=.zip"}) {
    SCOPED_TRACE(name);
#ifdef _WIN32
    // The archive's name is its temporary file's, and Windows refuses '?' in
    // a file name: that run fails with "Failed to create temp file: ...".
    if (std::string_view(name).find('?') != std::string_view::npos) continue;
#endif
    Cdn cdn;
    Release release = testing::make_release({{"quarn", "#!/bin/sh\n"}}, name);
    cdn.publish(release);
    TempDir root;
    EventLog log;
    auto r = synchronise(log.app(), client(), cdn.base(), root.path() / "quarn", [] { return false; });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*r)) << last_text(r);
    using Seen = std::pair<std::string, std::string>;
    EXPECT_EQ(cdn.archive_paths(), (std::vector<Seen>{{std::string("/cdn/") + name, release.manifest.archive.hash}}));
  }
}

TEST(DiskSpace, ARunThatCannotFitFailsBeforeDownloading) {
  const Release release = big_release();
  const auto archive = release.manifest.archive.size;
  std::uint64_t files = 0;
  for (const auto& [path, content] : release.files) files += content.size();
  const std::uint64_t need = archive + files;

  struct Case {
    std::uint64_t free;
    bool fits;
  };
  for (const auto& c : {Case{need - 1, false}, Case{1000, false}, Case{need, true}}) {
    SCOPED_TRACE(c.free);
    Cdn cdn;
    cdn.publish(release);
    TempDir root;
    EventLog log;
    fs::path asked;
    set_free_space_for_tests([&](const fs::path& p) -> std::optional<std::uint64_t> {
      asked = p;
      return c.free;
    });
    auto r = synchronise(log.app(), client(), cdn.base(), root.path() / "quarn", [] { return false; });
    set_free_space_for_tests({});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(asked, root.path() / "temp");
    if (c.fits) {
      EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*r)) << last_text(r);
      continue;
    }
    EXPECT_EQ(last_text(r), fmt::format("Not enough disk space: {} needed, {} free", human_size(need), human_size(c.free)));
    EXPECT_EQ(cdn.archive_requests.load(), 0);
    EXPECT_FALSE(fs::exists(root.path() / "temp"));
    auto complete = log.named("download-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_FALSE(complete[0].payload["success"].get<bool>());
  }
}

TEST(DiskSpace, FilesBeingReplacedGiveBackTheirSpace) {
  Manifest m;
  m.archive = ArchiveEntry{"c.zip", 100, "h"};
  m.files = {{"a", {40, "x"}}, {"b", {60, "y"}}};
  struct Case {
    FileMap local;
    std::uint64_t need;
  };
  const Case cases[] = {
      {{}, 200},
      {{{"a", {40, "old"}}}, 160},
      {{{"a", {1000, "old"}}, {"b", {60, "old"}}}, 100},  // never less than the archive
      {{{"unlisted", {500, "z"}}}, 200},                  // a file outside the manifest is not replaced
  };
  for (const auto& c : cases) EXPECT_EQ(space_needed(m, c.local), c.need);
  EXPECT_EQ(human_size(512), "512 bytes");
  EXPECT_EQ(human_size(1536), "1.5 KiB");
  EXPECT_EQ(human_size(3u << 30), "3.0 GiB");
}

TEST(Cancellation, AStopEndsAStalledTransferAtOnceAndLeavesNothing) {
  const Release release = big_release();
  Cdn cdn;
  cdn.publish(release);
  // Sends a little, then nothing for far longer than the test may take.
  cdn.on_archive([body = release.archive](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/zip", [body](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(body.data(), 4096);
      for (int i = 0; i < 200 && sink.is_writable(); ++i) std::this_thread::sleep_for(50ms);
      return false;
    });
  });
  TempDir root;
  EventLog log;
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped_at;
  std::jthread stopper([&] {
    // The server has the request and sent its first bytes; the rest stalls.
    while (cdn.archive_requests.load() == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  SyncOptions hooks;
  hooks.stop = stop.get_token();
  auto r = synchronise(log.app(), client(), cdn.base(), root.path() / "quarn", [] { return false; },
                                 hooks);
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(ended - stopped_at, 1500ms);
  // A stopped run is no failure: no retry, no "download-complete".
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*r));
  EXPECT_TRUE(log.named("download-complete").empty());
  EXPECT_EQ(cdn.archive_requests.load(), 1);
  EXPECT_FALSE(fs::exists(root.path() / "temp"));
}

}  // namespace
}  // namespace quarnel
