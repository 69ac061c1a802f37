// Stopping a synchronisation from outside, as a closing window does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <stop_token>


#include "net/http_client.hpp"
#include "sync/install_record.hpp"
#include "sync/run.hpp"
#include "support/cdn.hpp"
#include "sys/file_lock.hpp"
#include "sys/io.hpp"

namespace quarnel {
namespace {

using testing::Cdn;
using testing::EventLog;
using testing::Release;
using testing::TempDir;

// Whether some run holds the installation's lock.
bool lock_held(const fs::path& install) {
  // The lock file is opened without O_CREAT, so the probe never makes one: before a first run has
  // made the file, or if it cannot be opened, the answer is false.
  auto fd = sys::open_fd(install_lock_path(install), O_RDWR | O_CLOEXEC);
  if (!fd) return false;
  // The probe tries to take the lock itself, without waiting. A failed attempt counts as held,
  // just like a refused one.
  auto free = sys::try_lock_exclusive(fd->get());
  return !free || !*free;
}

// Lets the archive out ten bytes at a time until opened; counts what went out.
struct Trickle {
  // Guards `sent` and `open`, which the server's thread and the test's thread both touch.
  std::mutex m;
  std::condition_variable changed;
  std::size_t sent = 0;
  bool open = false;
};

// The archive served here can never finish by itself, so a run that ends was ended by the stop or
// by TearDown.
struct CancelTest : ::testing::Test {
  Cdn cdn;
  TempDir root;
  fs::path install = root.path() / "Quarnel" / "quarn";
  fs::path temp = root.path() / "Quarnel" / "temp";
  EventLog log;
  Release release = testing::make_release({{"quarn", "#!/bin/sh\necho game\n"}, {"data/a.txt", "aaaa"}});
  std::stop_source stop;
  // Shared: the server's provider may still run after the test body.
  std::shared_ptr<Trickle> trickle = std::make_shared<Trickle>();

  void SetUp() override {
    cdn.publish(release);
    std::string body = release.archive;
    // The handler and its provider hold their own reference to the trickle and their own copy of
    // the body, not the fixture's members.
    cdn.on_archive([t = trickle, body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/zip",
                               [t, body](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::unique_lock lock(t->m);
                                 // Wakes early when opened. Otherwise the 20 ms timeout passes and
                                 // the next ten bytes go out, which keeps the transfer slow but
                                 // never stalled.
                                 t->changed.wait_for(lock, std::chrono::milliseconds(20),
                                                     [&] { return t->open; });
                                 // Returning false breaks off the response, so the server is not
                                 // kept busy once the test is over.
                                 if (t->open) return false;
                                 // One byte is always held back. With a body of 500 bytes, offset
                                 // 490 sends 9, and from offset 499 on n is 0, so the promised
                                 // length is never reached.
                                 std::size_t n = std::min<std::size_t>(10, body.size() - offset - 1);
                                 t->sent += n;
                                 t->changed.notify_all();
                                 return sink.write(body.data() + offset, n);
                               });
    });
  }
  void TearDown() override {
    {
      // The flag is set under the mutex, so a provider about to wait cannot miss the change.
      std::lock_guard lock(trickle->m);
      trickle->open = true;
    }
    trickle->changed.notify_all();
  }

  std::future<Result<DownloadOutcome>> start() {
    AppHandle app = log.app();
    // The token is taken when start() is called, so replacing `stop` later affects only runs
    // started after that.
    app.stop = stop.get_token();
    return std::async(std::launch::async, [this, app] {
      auto client = http::make_client();
      if (!client) return Result<DownloadOutcome>(fail(client.error()));
      return synchronise(app, **client, cdn.base(), install, [] { return false; });
    });
  }
};

TEST_F(CancelTest, StopDuringTheTransferEndsTheRunQuietlyAndFreesTheRunLock) {
  auto run = start();
  {
    std::unique_lock lock(trickle->m);
    // Twenty bytes mean at least two writes of ten, so the stop lands in the middle of the body
    // and not before it.
    ASSERT_TRUE(trickle->changed.wait_for(lock, std::chrono::seconds(20), [&] { return trickle->sent >= 20; }))
        << "the archive transfer never started";
  }
  // While the transfer runs, the installation's lock is held.
  EXPECT_TRUE(lock_held(install));
  stop.request_stop();

  // A hang guard, not a timing target.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = run.get();
  // Cancelling is an outcome with a value, not an error of the run.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*r)) << r->index();
  EXPECT_EQ(cdn.archive_requests.load(), 1) << "a cancelled attempt is not retried";
  EXPECT_TRUE(log.named("download-complete").empty()) << "a cancelled run reports nothing";
  EXPECT_FALSE(fs::exists(temp)) << "the partial archive is not left behind";
  EXPECT_FALSE(fs::exists(install / "quarn"));
  EXPECT_FALSE(lock_held(install));
}

TEST_F(CancelTest, StopBeforeTheStartFetchesNoArchiveAndALaterRunStillInstalls) {
  stop.request_stop();
  auto r = start().get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*r)) << r->index();
  EXPECT_EQ(cdn.archive_requests.load(), 0);
  EXPECT_TRUE(log.named("download-complete").empty());

  // The next run, with no stop asked, gets the run lock and installs.
  stop = std::stop_source();
  // Publishing again replaces the trickling archive handler, with which this run could not
  // complete.
  cdn.publish(release);
  auto again = start().get();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*again)) << again->index();
  EXPECT_EQ(testing::read_file(install / "quarn"), release.files.at("quarn"));
}

}  // namespace
}  // namespace quarnel
