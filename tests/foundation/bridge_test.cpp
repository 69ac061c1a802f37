/*
 * Checks how the bridge turns a named call from a page into exactly one answer, and how events and
 * permissions behave beside it. Most tests build a fresh bridge with test_bridge, whose small
 * commands and services each provoke one outcome, and send calls through the call helper, which
 * blocks until the answer arrives. Tests that care about when or on which path an answer comes use
 * handle_call directly. Task commands share one pool for the whole run, and the configuration must
 * be filled before get_config is called.
 */
#include <gtest/gtest.h>

#include "support/config_once.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "commands/get_config.hpp"
#include "platform/config.hpp"
#include "commands/bridge.hpp"
#include "commands/permissions.hpp"
#include "sys/runtime.hpp"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// The caller that is let through. Changing either field, the window name or the origin flag, gets
// every call refused, as a later test shows.
const Caller kMain{"main", true};

// Calls the bridge and waits for its single answer.
Answer call(const Bridge& bridge, const std::string& name, CallArgs args,
            const Caller& caller = kMain) {
  // The promise is shared with the callback because an answer may still arrive after the wait
  // below has given up and this function has returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto answers = std::make_shared<int>(0);
  handle_call(bridge, caller, name, std::move(args), [promise, answers](Answer a) {
    ++*answers;
    promise->set_value(std::move(a));
  });
  if (future.wait_for(10s) != std::future_status::ready) {
    // ADD_FAILURE records the problem but does not leave the function, so a placeholder failure is
    // returned instead of blocking forever in get.
    ADD_FAILURE() << name << " was never answered";
    return fail("no answer");
  }
  return future.get();
}

// The suite's task pool, as a front end owns one.
runtime::ThreadPool& tasks() {
  static runtime::ThreadPool pool(1, 16);
  return pool;
}

Bridge test_bridge() {
  // The configuration comes first: a lookup made before it is initialised ends the process instead
  // of returning an error.
  testing_support::ensure_config();
  Bridge bridge;
  bridge.app.tasks = &tasks();
  bridge.commands = config::commands();
  bridge.commands.push_back(Command{
      "start_game", Execution::Task, [](const AppHandle&, const CallArgs& args) -> Outcome {
        // A decoding failure is returned as the command's own error, which lets the argument test
        // compare the full reason text.
        auto name = decode_arg<std::string>(args, "start_game", "clientName");
        if (!name) return fail(name.error());
        return Json("started " + *name);
      }});
  bridge.commands.push_back(Command{"bad_value", Execution::Task,
                                    [](const AppHandle&, const CallArgs&) -> Outcome {
                                      // These bytes are not valid UTF-8. The handler itself
                                      // succeeds, and the failure appears only when its value is
                                      // turned into JSON text.
                                      return Json(std::string("\xff\xfe"));
                                    }});
  bridge.commands.push_back(Command{"throws", Execution::Task,
                                    [](const AppHandle&, const CallArgs&) -> Outcome {
                                      // Looking up a member in a number makes the JSON library
                                      // throw, which stands for a handler failing with an ordinary
                                      // std::exception.
                                      return Json(5).at("x");
                                    }});
  // Libraries below may throw anything, on the main thread or in a task.
  bridge.commands.push_back(Command{"sync_throws", Execution::Sync,
                                    [](const AppHandle&, const CallArgs&) -> Outcome {
                                      return Json(5).at("x");
                                    }});
  // An int does not derive from std::exception, so only a catch-all handler can turn this into an
  // answer.
  bridge.commands.push_back(Command{"throws_int", Execution::Task,
                                    [](const AppHandle&, const CallArgs&) -> Outcome { throw 7; }});
  bridge.services.push_back(
      Service{"window", [](const AppHandle&, std::string_view op, const Json&, Responder r) {
                // Services respond with finished JSON text, hence the quotes inside the string.
                // Echoing the operation proves which one was reached.
                r(std::string("\"window ") + std::string(op) + "\"");
              }});
  bridge.services.push_back(
      Service{"opener", [](const AppHandle&, std::string_view, const Json& args, Responder r) {
                // Succeeds for whatever url it is given, so a refused address in the opener test
                // must have been stopped before reaching this service.
                r(Json(args.at("url")).dump());
              }});
  return bridge;
}

TEST(Bridge, ATaskWithoutAPoolIsStillAnsweredOnce) {
  Bridge bridge = test_bridge();
  bridge.app.tasks = nullptr;
  int answers = 0;
  // Starts as a success, so the later check for a failure can only pass if the callback really
  // stored one. The answer is read right after handle_call, which means it has to come on this
  // thread.
  Answer answer = std::string();
  handle_call(bridge, kMain, "start_game", Json{{"clientName", "x"}}, [&](Answer a) {
    ++answers;
    answer = std::move(a);
  });
  EXPECT_EQ(answers, 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no task pool to run the command on");
}

TEST(Bridge, UnknownNamesAreRefusedAsSent) {
  Bridge bridge = test_bridge();
  // Near misses in letter case, spacing and punctuation show that names are matched exactly. The
  // name is repeated untouched in the message, so the trailing space of the second one stays in
  // the error.
  for (std::string name : {"Get_config", "get_config ", "", "getConfig", "start-game"}) {
    auto a = call(bridge, name, Json::object());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Command " + name + " not found");
  }
}

TEST(Bridge, GetConfigIsAnsweredBeforeTheDispatcherReturns) {
  Bridge bridge = test_bridge();
  std::optional<Answer> answer;
  // Calls handle_call directly, since the call helper would wait and so hide an answer that came
  // late.
  handle_call(bridge, kMain, "get_config", Json{{"key", "CLIENTS"}},
              [&](Answer a) { answer = std::move(a); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(*answer);
  // The answer is already narrowed to the Linux member of CLIENTS. The caller does not see the
  // other platforms.
  EXPECT_EQ(**answer, R"({"OpenGL":"quarn"})");
  EXPECT_EQ(*call(bridge, "get_config", Json{{"key", "WEBSITE_URL"}}),
            "\"https://www.quarnel.example\"");
}

TEST(Bridge, ArgumentDecodingReasons) {
  Bridge bridge = test_bridge();
  struct Case {
    const char* what;
    CallArgs args;
    Answer expected;
  };
  // A payload that is an array is reported like an object without the key, while a present null
  // has its own reason and a bytes payload another. Successful cases expect JSON text, so the
  // handler's started OpenGL appears with quotes around it.
  const Case cases[] = {
      {"absent", Json::object(),
       fail("invalid args `clientName` for command `start_game`: command start_game missing "
            "required key clientName")},
      {"not an object", Json::array({1}),
       fail("invalid args `clientName` for command `start_game`: command start_game missing "
            "required key clientName")},
      {"a number", Json{{"clientName", 5}},
       fail("invalid args `clientName` for command `start_game`: invalid type: integer `5`, "
            "expected a string")},
      {"null", Json{{"clientName", nullptr}},
       fail("invalid args `clientName` for command `start_game`: invalid type: null, expected a "
            "string")},
      {"bytes", std::vector<std::uint8_t>{1, 2, 3},
       fail("invalid args `clientName` for command `start_game`: command start_game expected a "
            "value for key clientName but the IPC call used a bytes payload")},
      {"extra member ignored", Json{{"clientName", "OpenGL"}, {"other", 1}},
       std::string("\"started OpenGL\"")},
      {"empty name reaches the handler", Json{{"clientName", ""}}, std::string("\"started \"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(bridge, "start_game", c.args), c.expected);
  }
}

TEST(Bridge, UnserialisableSuccessBecomesFailure) {
  Bridge bridge = test_bridge();
  auto a = call(bridge, "bad_value", Json::object());
  ASSERT_FALSE(a);
  // Only a fragment is compared because the rest of the wording belongs to the JSON library.
  EXPECT_NE(a.error().text.find("invalid UTF-8"), std::string::npos) << a.error().text;
  // A task whose library throws still answers.
  auto t = call(bridge, "throws", Json::object());
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().text.empty());
  // One command throws on the calling thread and the other throws a value without a message. Both
  // must still give a failure with some text, whatever that text is.
  for (const char* name : {"sync_throws", "throws_int"}) {
    auto r = call(bridge, name, Json::object());
    ASSERT_FALSE(r) << name;
    EXPECT_FALSE(r.error().text.empty()) << name;
  }
}

TEST(Bridge, ServiceOperationsFollowThePermissionSet) {
  // Permission is checked before the service is looked up. No shell service is registered here,
  // yet shell.execute is refused by the ACL, whereas tray.new and store.get pass the ACL and fail
  // only because no such plugin exists. window.minimize is refused although its service is
  // registered.
  Bridge bridge = test_bridge();
  EXPECT_EQ(call(bridge, "window.close", Json::object()), std::string("\"window close\""));
  EXPECT_EQ(call(bridge, "window.start_dragging", Json::object()),
            std::string("\"window start_dragging\""));
  EXPECT_EQ(call(bridge, "window.minimize", Json::object()),
            Answer(fail("Command window.minimize not allowed by ACL")));
  EXPECT_EQ(call(bridge, "window.set_title", Json::object()),
            Answer(fail("Command window.set_title not allowed by ACL")));
  EXPECT_EQ(call(bridge, "shell.execute", Json::object()),
            Answer(fail("Command shell.execute not allowed by ACL")));
  EXPECT_EQ(call(bridge, "tray.new", Json::object()), Answer(fail("plugin tray not found")));
  EXPECT_EQ(call(bridge, "store.get", Json::object()), Answer(fail("plugin store not found")));
}

TEST(Bridge, OpenerOnlyOpensWebMailAndPhoneAddresses) {
  Bridge bridge = test_bridge();
  for (const char* url : {"https://x.example/a", "http://x.example", "mailto:a@x.example",
                          "tel:+123"}) {
    EXPECT_EQ(call(bridge, "opener.open_url", Json{{"url", url}}), Answer(Json(url).dump()));
  }
  // Only the refusal is checked here, not its wording.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share"}) {
    auto a = call(bridge, "opener.open_url", Json{{"url", url}});
    ASSERT_FALSE(a) << url;
  }
}

TEST(Bridge, OnlyTheMainWindowOnTheEmbeddedOriginMayCall) {
  Bridge bridge = test_bridge();
  // Each caller breaks just one of the two conditions, so both are needed. The refusal covers
  // commands and service operations alike, even ones the main window may use.
  for (const Caller& caller : {Caller{"main", false}, Caller{"other", true}}) {
    EXPECT_EQ(call(bridge, "get_config", Json{{"key", "CLIENTS"}}, caller),
              Answer(fail("Command get_config not allowed by ACL")));
    EXPECT_EQ(call(bridge, "window.close", Json::object(), caller),
              Answer(fail("Command window.close not allowed by ACL")));
  }
}

TEST(Bridge, CallsOfOneCommandOverlap) {
  // Nothing serialises two calls of the same command.
  Bridge bridge;
  bridge.app.tasks = &tasks();
  auto gate = std::make_shared<std::promise<void>>();
  // Both running handlers wait on the same gate, which needs a shared future because a plain one
  // can be read only once.
  std::shared_future<void> opened = gate->get_future().share();
  bridge.commands.push_back(Command{"wait", Execution::Task,
                                    [opened](const AppHandle&, const CallArgs&) -> Outcome {
                                      if (opened.wait_for(10s) != std::future_status::ready) {
                                        return fail("never opened");
                                      }
                                      return Json(true);
                                    }});
  std::promise<Answer> first, second;
  // The callbacks refer to promises on this stack frame. Waiting for both answers at the end keeps
  // the promises alive until they have been used.
  handle_call(bridge, kMain, "wait", Json::object(), [&](Answer a) { first.set_value(a); });
  handle_call(bridge, kMain, "wait", Json::object(), [&](Answer a) { second.set_value(a); });
  std::this_thread::sleep_for(50ms);
  // Neither command can finish before this line, so handle_call must have returned with both still
  // pending. Had it run the handler inline, the wait would have ended after ten seconds with the
  // failure text.
  gate->set_value();
  EXPECT_EQ(first.get_future().get(), Answer(std::string("true")));
  EXPECT_EQ(second.get_future().get(), Answer(std::string("true")));
}

TEST(Events, NameRuleAndDelivery) {
  // Collects what reaches the page side, so the test can tell a refused event from one that was
  // sent.
  std::vector<std::pair<std::string, std::string>> delivered;
  AppHandle app{[&](const std::string& e, const std::string& p) { delivered.emplace_back(e, p); },
                {}};
  EXPECT_TRUE(emit(app, "download-progress", OrderedJson{{"received", 1}}));
  EXPECT_TRUE(emit(app, "ns/a:b_c-9", nullptr));
  // A space, a non-ASCII letter, a dot and a star each break the name rule, and the error ends
  // with the name as given.
  for (const char* bad : {"download progress", "é", "a.b", "a*"}) {
    auto r = emit(app, bad, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              std::string("only alphanumeric, '-', '/', ':', '_' permitted for event names: ") + bad);
  }
  // A lone 0xc3 starts a two-byte UTF-8 sequence that never ends, so the payload cannot be
  // serialised. The count of two below shows that neither this event nor the badly named ones were
  // delivered.
  auto unserialisable = emit(app, "x", OrderedJson(std::string("\xc3")));
  EXPECT_FALSE(unserialisable);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], std::make_pair(std::string("download-progress"),
                                         std::string(R"({"received":1})")));
  EXPECT_EQ(delivered[1].second, "null");
}

TEST(Permissions, WindowGrantsTwentyEightOperations) {
  for (const auto& s : permission_set()) {
    if (s.service == "window") {
      EXPECT_EQ(s.operations.size(), 28u);
    }
  }
  EXPECT_TRUE(is_permitted("updater", "download_and_install"));
  EXPECT_TRUE(is_permitted("process", "restart"));
  EXPECT_TRUE(is_permitted("store", "set"));
  // Grants are made per operation and not per service: process may restart but not spawn, and
  // minimize is refused though window has other grants.
  EXPECT_FALSE(is_permitted("window", "minimize"));
  EXPECT_FALSE(is_permitted("process", "spawn"));
}

}  // namespace
}  // namespace quarnel
