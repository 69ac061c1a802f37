/*
 * Runs whole synchronisations against a local HTTP server and checks the outcome, the files on
 * disk, the requests the server counted and the events the run emitted. The fixture publishes
 * nothing by itself: a test publishes a release first and then, to simulate a fault, replaces the
 * archive or manifest handler. Request counts and events add up over a test, so a second run in
 * the same test is checked against the running total. A few tests skip the full run and check the
 * manifest fetch, the progress rule or the status texts directly.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <random>

#include "sync/run.hpp"
#include "sync/disk_space.hpp"
#include "sync/progress.hpp"
#include "net/http_client.hpp"
#include "sync/manifest_fetch.hpp"
#include "support/cdn.hpp"

namespace quarnel {
namespace {

using testing::Cdn;
using testing::EventLog;
using testing::Release;
using testing::TempDir;

using testing::client;

std::map<std::string, std::string> sample_files() {
  return {{"quarn", "#!/bin/sh\necho game\n"},
          {"data/things.dat", std::string(5000, 'x')},
          {"data/sub/more.txt", "more"}};
}

struct SyncTest : ::testing::Test {
  Cdn cdn;
  TempDir root;
  fs::path install = root.path() / "Quarnel" / "quarn";
  fs::path temp = root.path() / "Quarnel" / "temp";
  EventLog log;
  Release release = testing::make_release(sample_files());

  // The callback stands in for the check whether the game is running, and gives the same answer
  // however often it is asked.
  Result<DownloadOutcome> sync(bool running = false) {
    return synchronise(log.app(), client(), cdn.base(), install, [running] { return running; });
  }
  void expect_installed() {
    for (const auto& [path, content] : release.files) {
      EXPECT_EQ(testing::read_file(install / path), content) << path;
    }
  }
  // Any outcome other than Failed marks the test as failed and yields an empty list, so callers
  // can compare or count without checking first.
  std::vector<std::string> errors_of(const Result<DownloadOutcome>& r) {
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    auto* failed = std::get_if<outcome::Failed>(&*r);
    EXPECT_NE(failed, nullptr);
    return failed ? failed->complete.errors : std::vector<std::string>{};
  }
};

TEST_F(SyncTest, CurrentInstallationRequestsNoArchive) {
  cdn.publish(release);
  testing::install_files(install, release.files);
  testing::write_file(install / "extra.log", "kept: nothing needed updating");

  auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::holds_alternative<outcome::UpToDate>(*r));
  EXPECT_EQ(cdn.archive_requests.load(), 0);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(install / "extra.log"));
  auto events = log.events();
  // Even a run with nothing to do emits one progress event of zeros and one completion, in this
  // order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "download-progress");
  // Compares the serialised text, so field names, number types (0 against 0.0) and the absence of
  // further fields are all checked.
  EXPECT_EQ(events[0].payload.dump(), R"({"received":0,"speed":0.0,"total":0})");
  EXPECT_EQ(events[1].name, "download-complete");
  EXPECT_EQ(events[1].payload["files_downloaded"], 0);
  // One entry means the manifest was asked for once, with caching turned off.
  EXPECT_EQ(cdn.manifest_cache_control(), std::vector<std::string>{"no-store"});
}

TEST_F(SyncTest, StaleFileDownloadsInstallsAndCleansUp) {
  cdn.publish(release);
  testing::install_files(install, release.files);
  // Only this file is out of date; the other two already match the release.
  testing::write_file(install / "data/things.dat", "stale");
  testing::write_file(install / "orphan.bin", "not listed");

  auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*r));
  expect_installed();
  EXPECT_FALSE(fs::exists(install / "orphan.bin"));
  EXPECT_FALSE(fs::exists(temp));
  // The installation held part of the release, so the archive's end was
  // asked for with Range first; this server ignores Range, and the archive
  // itself came with a plain GET.
  EXPECT_EQ(cdn.archive_requests.load(), 2);
  const auto& a = release.manifest.archive;
  const std::string target = "/cdn/" + a.name + "?hash=" + a.hash;
  EXPECT_EQ(cdn.archive_targets(), (std::vector<std::string>{target, target}));
  auto ranges = cdn.archive_ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges[0].starts_with("bytes=")) << ranges[0];
  EXPECT_EQ(ranges[1], "");

  auto complete = log.named("download-complete");
  ASSERT_EQ(complete.size(), 1u);
  // Counts all three files of the release although one was stale, because the whole archive was
  // fetched and installed.
  EXPECT_EQ(complete[0].payload.dump(), R"({"errors":[],"files_downloaded":3,"success":true})");
  auto progress = log.named("download-progress");
  ASSERT_FALSE(progress.empty());
  // The last report must reach the full archive size, or a progress bar would stop short of its
  // end.
  EXPECT_EQ(progress.back().payload["received"], a.size);
  EXPECT_EQ(progress.back().payload["total"], a.size);
}

TEST_F(SyncTest, StagesWithoutTouchingTheInstallationWhenTheGameRuns) {
  cdn.publish(release);
  testing::write_file(install / "data/things.dat", "stale");
  testing::write_file(install / "orphan.bin", "not listed");

  auto r = sync(/*running=*/true);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto* staged = std::get_if<outcome::Staged>(&*r);
  ASSERT_NE(staged, nullptr);
  // A staged update leaves the verified archive in the temp folder for a later install, so here
  // temp must survive the run, unlike in the other outcomes.
  EXPECT_EQ(staged->update.archive_path, temp / release.manifest.archive.name);
  EXPECT_EQ(staged->update.temp_dir, temp);
  EXPECT_EQ(testing::read_file(staged->update.archive_path), release.archive);
  EXPECT_EQ(testing::read_file(install / "data/things.dat"), "stale");
  EXPECT_TRUE(fs::exists(install / "orphan.bin"));
  // No completion is announced, since nothing has been installed yet.
  EXPECT_TRUE(log.named("download-complete").empty());
}

TEST_F(SyncTest, NotFoundArchiveIsTriedFourTimes) {
  cdn.publish(release);
  // Set after publish(), so that this handler is the one that answers archive requests.
  cdn.on_archive([](const httplib::Request&, httplib::Response& res) { res.status = 404; });

  auto errors = errors_of(sync());
  // Only the last attempt's error is reported, not one for each of the four.
  EXPECT_EQ(errors, std::vector<std::string>{"Attempt 4: HTTP 404 Not Found"});
  EXPECT_EQ(cdn.archive_requests.load(), 4);
  EXPECT_FALSE(fs::exists(temp));
  auto complete = log.named("download-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload.dump(),
            R"({"errors":["Attempt 4: HTTP 404 Not Found"],"files_downloaded":0,"success":false})");
}

TEST_F(SyncTest, WrongSizeAndWrongDigestAreReportedAsTheLastAttempt) {
  cdn.publish(release);
  // One byte too many is enough to fail the size check, which comes before the digest is compared.
  cdn.on_archive([body = release.archive + "!"](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/zip");
  });
  auto size = release.manifest.archive.size;
  EXPECT_EQ(errors_of(sync()),
            std::vector<std::string>{fmt::format("Attempt 4: Archive size mismatch: expected {} bytes, got {} bytes",
                                                 size, size + 1)});
  EXPECT_EQ(cdn.archive_requests.load(), 4);

  Release wrong = release;
  // The size stays right and only the digest is wrong, so the run gets past the size check and
  // fails on the hash.
  wrong.manifest.archive.hash = std::string(32, '0');
  cdn.publish(wrong);
  cdn.on_archive([body = release.archive](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/zip");
  });
  // The same wrong bytes twice end the run: a third copy would not differ.
  EXPECT_EQ(errors_of(sync()),
            std::vector<std::string>{fmt::format("Attempt 2: Archive hash mismatch: expected {}, got {}",
                                                 std::string(32, '0'), release.manifest.archive.hash)});
  // Four requests from the first run plus two from this one.
  EXPECT_EQ(cdn.archive_requests.load(), 6);
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(SyncTest, ConnectionCutMidBodyThenSuccess) {
  cdn.publish(release);
  // Atomic, because the handler runs on the server's threads.
  std::atomic<int> calls{0};
  std::string body = release.archive;
  cdn.on_archive([&calls, body](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0) {
      // Promises the whole archive, sends half, then drops the connection.
      res.set_content_provider(body.size(), "application/zip", [body](size_t offset, size_t, httplib::DataSink& sink) {
        // The first call, at offset 0, sends half. The second comes with a higher offset and
        // returns false, which drops the connection short of the promised length.
        if (offset > 0) return false;
        sink.write(body.data(), body.size() / 2);
        return true;
      });
      return;
    }
    res.set_content(body, "application/zip");
  });

  auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*r));
  expect_installed();
  // Nothing is installed yet, so no range request comes first: one request is cut off and one
  // succeeds.
  EXPECT_EQ(cdn.archive_requests.load(), 2);
  auto complete = log.named("download-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_TRUE(complete[0].payload["success"].get<bool>());
}

TEST_F(SyncTest, WithoutContentLengthTheManifestSizeIsTheTotal) {
  // Big enough for several progress events.
  std::map<std::string, std::string> files{{"big.bin", std::string()}};
  std::mt19937 random(42);
  // Random bytes hardly compress, so the archive stays near 300,000 bytes, more than four steps of
  // 65,536. The fixed seed makes each run use the same data.
  for (int i = 0; i < 300000; ++i) files["big.bin"].push_back(static_cast<char>(random()));
  release = testing::make_release(files);
  cdn.publish(release);
  cdn.on_archive([body = release.archive](const httplib::Request&, httplib::Response& res) {
    testing::serve_chunked(res, body, 16384);
  });

  auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*r));
  auto progress = log.named("download-progress");
  ASSERT_GE(progress.size(), 4u);
  std::uint64_t previous = 0;
  for (const auto& e : progress) {
    auto received = e.payload["received"].get<std::uint64_t>();
    // The response carries no length, so this total can only come from the manifest.
    EXPECT_EQ(e.payload["total"].get<std::uint64_t>(), release.manifest.archive.size);
    // Each report must lie at least 65,536 bytes after the one before, except the one at the end,
    // which may follow sooner.
    EXPECT_TRUE(received - previous > 65535 || received == release.manifest.archive.size) << received;
    EXPECT_TRUE(e.payload["speed"].is_number());
    previous = received;
  }
  EXPECT_EQ(previous, release.manifest.archive.size);
}

TEST(ProgressThrottle, ReportsAfterMoreThan65535BytesAndAtTheEnd) {
  struct Case {
    std::uint64_t total, chunk;
    std::vector<std::uint64_t> reported;
  };
  const Case cases[] = {
      {200000, 16384, {65536, 131072, 196608, 200000}},
      {1000, 100, {1000}},                     // smaller than 64 KiB: only the end
      {65535, 65535, {65535}},                 // exactly 65535 new bytes are not enough alone
      {200000, 65536, {65536, 131072, 196608, 200000}},
      {200000, 65535, {131070, 200000}},       // 65535 more after a report is not enough
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> reported;
    std::uint64_t received = 0, last = 0;
    while (received < c.total) {
      // The last step is cut to what is left, so `received` lands exactly on the total.
      received += std::min(c.chunk, c.total - received);
      // With steps of 65535 and a total of 200000: 65535 is not more than the limit, 131070 is
      // reported, 196605 is again only 65535 further, and 200000 is reported as the end.
      if (should_report_progress(received, last, c.total)) {
        last = received;
        reported.push_back(received);
      }
    }
    EXPECT_EQ(reported, c.reported) << c.total << "/" << c.chunk;
  }
}

TEST_F(SyncTest, StalledBodyFailsTheAttempt) {
  cdn.publish(release);
  // The limit is a setting outside the fixture, so it is put back below, before any assertion can
  // leave the test early.
  http::set_stall_limit_for_tests(std::chrono::seconds(1));
  // The server's provider may run again after this test body has returned,
  // so the gate it waits on is shared, not a local of the body.
  struct Gate {
    std::mutex m;
    std::condition_variable released;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  std::string body = release.archive;
  cdn.on_archive([gate, body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/zip", [gate, body](size_t offset, size_t, httplib::DataSink& sink) {
      // Ten bytes go out first, so the attempt fails while reading the body and not while waiting
      // for a response.
      if (offset == 0) return sink.write(body.data(), 10);
      std::unique_lock lock(gate->m);
      // The wait is bounded, so a server thread is released even if the gate never opens.
      gate->released.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
      return false;
    });
  });
  auto started = std::chrono::steady_clock::now();
  auto r = sync();
  auto took = std::chrono::steady_clock::now() - started;
  {
    // Opened only after the run has ended, so it cannot be what ended an attempt.
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->released.notify_all();
  http::set_stall_limit_for_tests(std::chrono::seconds(60));
  auto errors = errors_of(r);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Attempt 4: Stream error: ")) << errors[0];
  // Four attempts at a one-second limit fit well within this. If the limit did not work, each
  // attempt would hang for the gate's 20 seconds, about 80 in all.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(SyncTest, ManifestFailures) {
  struct Case {
    int status;
    std::string body;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {304, "", "Manifest fetch failed with status: 304 Not Modified"},
      {404, "", "Manifest fetch failed with status: 404 Not Found"},
      {200, "not json", "Failed to parse manifest: "},
      {200, R"({"version":1,"files":{}})", "Failed to parse manifest: missing field `archive`"},
  };
  for (const auto& c : cases) {
    // The case is captured by copy, because the handler stays installed after the loop has moved
    // on.
    cdn.on_manifest([c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    auto m = fetch_manifest(client(), cdn.base());
    ASSERT_FALSE(m.has_value()) << c.status;
    EXPECT_TRUE(m.error().text.starts_with(c.expected_prefix)) << m.error().text;
    // A status error is fixed text and must match in full. A parse error may go on with the
    // parser's own detail, so only its start is checked.
    if (c.status != 200) {
      EXPECT_EQ(m.error(), c.expected_prefix);
    }
  }
  // Nothing is expected to listen on port 1, so the connection itself fails and no status is ever
  // received.
  auto unreachable = fetch_manifest(client(), "http://127.0.0.1:1/cdn");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().text.starts_with("Failed to fetch manifest: ")) << unreachable.error().text;
  EXPECT_EQ(cdn.archive_requests.load(), 0);
}

TEST_F(SyncTest, OverlappingRunsEndWithOneCorrectInstallation) {
  cdn.publish(release);
  // Both runs share one installation folder, so the run lock has to put them in order.
  auto first = std::async(std::launch::async, [this] { return sync(); });
  auto second = std::async(std::launch::async, [this] { return sync(); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The later run waits and then finds the installation current.
  int completed = std::holds_alternative<outcome::Completed>(*a) + std::holds_alternative<outcome::Completed>(*b);
  int current = std::holds_alternative<outcome::UpToDate>(*a) + std::holds_alternative<outcome::UpToDate>(*b);
  // Which of the two installs is left open; only the pair of outcomes is fixed.
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(current, 1);
  // A second request would mean that the later run compared its files before the first had
  // finished installing.
  EXPECT_EQ(cdn.archive_requests.load(), 1);
  expect_installed();
  EXPECT_FALSE(fs::exists(temp));
}

TEST(StatusText, StandardReasonPhrases) {
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(403), "403 Forbidden");
  EXPECT_EQ(http::status_text(304), "304 Not Modified");
  // A code without a standard phrase still gives a readable text.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quarnel
