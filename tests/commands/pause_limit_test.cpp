// Pausing a running download and the download limit, through the commands.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "commands/command_table.hpp"
#include "commands/download.hpp"
#include "commands/world.hpp"
#include "net/http_client.hpp"

namespace quarnel {
namespace {

using testing::EventLog;
using testing::world;
using namespace std::chrono_literals;

// Sends the archive ten bytes at a time until told to stop, so a run is
// caught mid-transfer whatever the machine's speed.
struct Trickle {
  std::mutex m;
  std::condition_variable changed;
  std::size_t sent = 0;
  bool open = false;
};

struct PauseAndLimit : ::testing::Test {
  const testing::World& w = world();
  EventLog log;
  Core core;
  testing::Release release = testing::make_release({{"quarn-data/a.txt", "paused a"}, {"c.bin", std::string(5000, 'c')}});
  std::shared_ptr<Trickle> trickle = std::make_shared<Trickle>();

  void SetUp() override {
    std::error_code ec;
    fs::remove_all(w.install, ec);
    fs::remove_all(w.temp, ec);
    w.cdn->publish(release);
    w.cdn->ranges = false;
    w.cdn->archive_bytes = 0;
  }
  void TearDown() override {
    {
      std::lock_guard lock(trickle->m);
      trickle->open = true;
    }
    trickle->changed.notify_all();
    w.cdn->publish(release);
    w.cdn->ranges = false;
  }

  void serve_slowly() {
    std::string body = release.archive;
    w.cdn->on_archive([t = trickle, body](const httplib::Request&, httplib::Response& res) {
      // A validator, so what arrived may be kept and continued.
      res.set_header("ETag", "\"v1\"");
      res.set_content_provider(body.size(), "application/zip", [t, body](size_t offset, size_t, httplib::DataSink& sink) {
        std::unique_lock lock(t->m);
        t->changed.wait_for(lock, 20ms, [&] { return t->open; });
        if (t->open) return false;
        std::size_t n = std::min<std::size_t>(10, body.size() - offset - 1);
        t->sent += n;
        t->changed.notify_all();
        return sink.write(body.data() + offset, n);
      });
    });
  }

  void wait_for_bytes(std::size_t n) {
    std::unique_lock lock(trickle->m);
    ASSERT_TRUE(trickle->changed.wait_for(lock, 20s, [&] { return trickle->sent >= n; })) << "the transfer never started";
  }
};

TEST_F(PauseAndLimit, PauseKeepsWhatArrivedAndTheNextRunAsksOnlyForTheRest) {
  serve_slowly();
  auto app = log.app();
  auto run = std::async(std::launch::async, [&] { return download::start_download(app, core); });
  wait_for_bytes(200);

  EXPECT_TRUE(download::pause_download(core, 20s));
  // A hang guard, not a timing target: the pause answers once the run has ended.
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto paused = run.get();
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().text, "Operation cancelled");
  EXPECT_TRUE(log.named("download-complete").empty()) << "a pause is not a failure";
  EXPECT_FALSE(fs::exists(w.install / "c.bin"));
  EXPECT_FALSE(download::pause_download(core, 1s)) << "nothing runs any more";

  // Resume: the server answers ranges now; the rest is asked for from the kept offset.
  w.cdn->publish(release);
  w.cdn->ranges = true;
  auto resumed = download::start_download(app, core);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().text;
  for (const auto& [path, content] : release.files) EXPECT_EQ(testing::read_file(w.install / path), content) << path;
  auto ranges = w.cdn->archive_ranges();
  ASSERT_FALSE(ranges.empty());
  const std::string& last = ranges.back();
  ASSERT_TRUE(last.starts_with("bytes=")) << last;
  EXPECT_NE(last, "bytes=0-") << "the kept bytes were fetched again";
  EXPECT_LT(w.cdn->archive_bytes.load(), release.archive.size()) << "more than the rest was sent";
}

TEST_F(PauseAndLimit, PauseWithNothingRunningIsANoOp) {
  EXPECT_FALSE(download::pause_download(core, 1s));
  // And a run after it is not paused in advance.
  auto app = log.app();
  auto done = download::start_download(app, core);
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_EQ(testing::read_file(w.install / "c.bin"), std::string(5000, 'c'));
}

TEST_F(PauseAndLimit, LimitCommandArguments) {
  auto table = command_table(core);
  auto it = std::find_if(table.begin(), table.end(), [](const Command& c) { return c.name == "set_download_limit"; });
  ASSERT_NE(it, table.end());
  auto app = log.app();
  auto client = core.client();
  ASSERT_TRUE(client.has_value());
  struct Case {
    Json value;
    bool ok;
    std::uint64_t rate;  // in force afterwards
  };
  for (const auto& c : std::vector<Case>{{Json(524288), true, 524288},
                                         {Json(0), true, 0},
                                         {Json(4096), true, 4096},
                                         {Json(4095), false, 4096},  // refused: the limit in force stays
                                         {Json(-1), false, 4096},
                                         {Json(1.5), false, 4096},
                                         {Json("fast"), false, 4096},
                                         {Json(nullptr), false, 4096}}) {
    Json args = Json::object();
    args["bytesPerSecond"] = c.value;
    auto answer = it->handler(app, CallArgs(args));
    EXPECT_EQ(answer.has_value(), c.ok) << c.value.dump();
    if (!answer) {
      EXPECT_NE(answer.error().text, "") << c.value.dump();
    }
    EXPECT_EQ(http::rate_limiter(**client).rate(), c.rate) << c.value.dump();
  }
  auto missing = it->handler(app, CallArgs(Json::object()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text.find("missing required key bytesPerSecond"), std::string::npos) << missing.error().text;
}

}  // namespace
}  // namespace quarnel
