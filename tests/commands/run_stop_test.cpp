// The pause of a running synchronisation and how it follows the
// application's stop.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "commands/run_stop.hpp"

namespace quarnel::download {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for a stop another thread passes on.
bool becomes_stopped(const std::stop_token& token) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (token.stop_requested()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return token.stop_requested();
}

TEST(RunStop, PauseStopsOnlyTheRunThatHoldsTheScope) {
  RunStop runs;
  EXPECT_FALSE(runs.pause()) << "nothing runs yet";
  std::stop_source app;
  {
    RunStop::Scope run(runs, app.get_token());
    EXPECT_FALSE(run.token().stop_requested());
    EXPECT_TRUE(runs.pause());
    EXPECT_TRUE(run.token().stop_requested());
    EXPECT_FALSE(app.stop_requested()) << "a pause is not the application's stop";
  }
  EXPECT_FALSE(runs.pause()) << "the run has ended";
  // The next run starts unpaused.
  RunStop::Scope next(runs, app.get_token());
  EXPECT_FALSE(next.token().stop_requested());
}

TEST(RunStop, FollowsTheApplicationsStop) {
  struct Case {
    const char* name;
    bool stop_before;  // the application stopped before the run began
  };
  for (const Case& c : {Case{"stop during the run", false}, Case{"stop before the run", true}}) {
    SCOPED_TRACE(c.name);
    RunStop runs;
    std::stop_source app;
    if (c.stop_before) app.request_stop();
    RunStop::Scope run(runs, app.get_token());
    if (!c.stop_before) {
      EXPECT_FALSE(run.token().stop_requested());
      // From another thread, as the window's exit does it.
      std::thread([&app] { app.request_stop(); }).join();
    }
    EXPECT_TRUE(becomes_stopped(run.token()));
  }
}

TEST(RunStop, ScopesEndCleanlyWhetherOrNotAStopCame) {
  // Many short runs, some stopped by the application at the moment the run
  // ends: each scope's end must neither hang nor stop the next run.
  RunStop runs;
  for (int i = 0; i < 200; ++i) {
    std::stop_source app;
    std::thread stopper;
    {
      RunStop::Scope run(runs, app.get_token());
      if (i % 2 == 0) stopper = std::thread([&app] { app.request_stop(); });
    }
    if (stopper.joinable()) stopper.join();
  }
  std::stop_source app;
  RunStop::Scope last(runs, app.get_token());
  EXPECT_FALSE(last.token().stop_requested());
  // A run without an application stop (a default token) stops on pause alone.
  RunStop alone;
  RunStop::Scope run(alone, std::stop_token{});
  EXPECT_FALSE(run.token().stop_requested());
  EXPECT_TRUE(alone.pause());
  EXPECT_TRUE(run.token().stop_requested());
}

}  // namespace
}  // namespace quarnel::download
