// The HTTP client's contract, against a local server: the same cases run on
// every backend (libcurl natively, WinHTTP in the Windows build).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_server.hpp"
#include "net/http_client.hpp"

namespace quarnel::http {
namespace {

using testing::Connection;
using testing::HttpRequest;
using testing::LocalServer;

constexpr std::string_view kFile = "0123456789abcdefghij";

// Large enough to arrive in many pieces, and no two pieces alike.
const std::string& big_body() {
  static const std::string body = [] {
    std::string b(300 * 1024 + 7, '\0');
    std::uint32_t x = 12345;
    for (char& c : b) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return body;
}

// Answers by path: a file with ranges, a missing one, a chain of redirects,
// a redirect loop, and bodies that break off, stall or never start.
void serve(const HttpRequest& request, Connection& conn) {
  const std::string& target = request.target;
  if (target == "/file") {
    auto range = request.headers.find("range");
    auto if_none_match = request.headers.find("if-none-match");
    if (if_none_match != request.headers.end() && if_none_match->second == "\"v1\"") {
      // Unchanged: the length of the body it would have sent, and no body.
      conn.send("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 20\r\nConnection: close\r\n\r\n");
    } else if (range != request.headers.end() && range->second == "bytes=4-9") {
      conn.send(LocalServer::answer(request, 206, kFile.substr(4, 6), {"Content-Range: bytes 4-9/20"}));
    } else {
      conn.send(LocalServer::answer(request, 200, kFile, {"ETag: \"v1\""}));
    }
  } else if (target == "/big") {
    conn.send(LocalServer::answer(request, 200, big_body()));
  } else if (target.starts_with("/hop/")) {
    int left = std::stoi(target.substr(5));
    if (left == 0) {
      conn.send(LocalServer::answer(request, 200, "arrived", {"X-Hop: last"}));
    } else {
      conn.send(LocalServer::answer(request, 302, "moved",
                                    {fmt::format("Location: /hop/{}", left - 1), "X-Hop: middle"}));
    }
  } else if (target == "/rel/a") {
    conn.send(LocalServer::answer(request, 301, "", {"Location: b?from=a"}));
  } else if (target == "/rel/b?from=a") {
    conn.send(LocalServer::answer(request, 307, "", {fmt::format("Location: //{}/hop/0", request.headers.at("host"))}));
  } else if (target == "/loop") {
    conn.send(LocalServer::answer(request, 302, "", {"Location: /loop"}));
  } else if (target == "/to-https") {
    conn.send(LocalServer::answer(request, 302, "", {fmt::format("Location: https://{}/file", request.headers.at("host"))}));
  } else if (target == "/to-ftp") {
    conn.send(LocalServer::answer(request, 302, "", {"Location: ftp://127.0.0.1/file"}));
  } else if (target == "/short") {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
  } else if (target == "/stall") {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n0123456789");
    conn.wait_until_closed();
  } else if (target == "/silent") {
    conn.wait_until_closed();
  } else {
    conn.send(LocalServer::answer(request, 404, "no such file"));
  }
}

// What a request saw through its callbacks, and how it ended.
struct Seen {
  std::vector<long> statuses;
  std::optional<Head> head;
  std::string body;
  std::expected<void, Failure> result;
};

Seen fetch(Client& client, Request request) {
  Seen seen;
  request.on_head = [&](const Head& head) -> Result<void> {
    seen.statuses.push_back(head.status);
    seen.head = head;
    return {};
  };
  request.on_chunk = [&](std::string_view bytes) -> Result<void> {
    seen.body += bytes;
    return {};
  };
  seen.result = get(client, request);
  return seen;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_limits_for_tests(Limits{});
    auto made = make_client();
    ASSERT_TRUE(made) << made.error();
    client_ = std::move(*made);
  }
  void TearDown() override { set_limits_for_tests(Limits{}); }

  LocalServer server_{serve};
  OwnedClient client_;
};

TEST_F(HttpClientTest, AnswersReachTheCallbacksWithStatusHeadersAndBody) {
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> headers;
    bool head_only;
    long status;
    std::string body;
    std::optional<std::uint64_t> length;
    std::string header_name, header_value;
  };
  const std::vector<Case> cases = {
      {"whole file", "/file", {}, false, 200, std::string(kFile), 20, "etag", "\"v1\""},
      {"range", "/file", {"Range: bytes=4-9", "If-Range: \"v1\""}, false, 206, "456789", 6, "content-range",
       "bytes 4-9/20"},
      {"HEAD", "/file", {}, true, 200, "", 20, "etag", "\"v1\""},
      // The length a 304 names is not a body to expect.
      {"not modified", "/file", {"If-None-Match: \"v1\""}, false, 304, "", 0, "etag", "\"v1\""},
      {"large body", "/big", {}, false, 200, big_body(), big_body().size(), "connection", "close"},
      {"missing", "/nothing", {}, false, 404, "no such file", 12, "connection", "close"},
      {"redirects followed", "/hop/3", {}, false, 200, "arrived", 7, "x-hop", "last"},
      {"relative and scheme-relative redirects", "/rel/a", {}, false, 200, "arrived", 7, "x-hop", "last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = server_.url(c.target);
    request.headers = c.headers;
    request.head_only = c.head_only;
    Seen seen = fetch(*client_, request);
    ASSERT_TRUE(seen.result) << seen.result.error().error;
    // on_head runs once, for the final answer only.
    ASSERT_EQ(seen.statuses, std::vector<long>{c.status});
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.head->content_length, c.length);
    EXPECT_EQ(seen.head->headers[c.header_name], c.header_value);
    EXPECT_FALSE(seen.head->multiplexed);
  }
  auto requests = server_.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].headers["range"], "bytes=4-9");
  EXPECT_EQ(requests[1].headers["if-range"], "\"v1\"");
  EXPECT_EQ(requests[2].method, "HEAD");
  EXPECT_EQ(requests.back().target, "/hop/0");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_kind(404), ErrorKind::NetworkPermanent);
}

TEST_F(HttpClientTest, TransportFailuresHaveTheirKindAndText) {
  set_limits_for_tests(Limits{std::chrono::seconds(5), std::chrono::seconds(1), 1024});
  const int refused_port = LocalServer::closed_port();
  struct Case {
    std::string name;
    std::string url;
    std::string protocols;
    Failure::Kind kind;
    ErrorKind error_kind;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"redirect loop", server_.url("/loop"), "http,https", Failure::Request, ErrorKind::NetworkPermanent,
       "Maximum (10) redirects followed"},
      {"redirect to a scheme not allowed", server_.url("/to-ftp"), "http,https", Failure::Request,
       ErrorKind::NetworkPermanent, "Protocol \"ftp\" not supported"},
      // The same rule as for the first address, whatever the client could speak.
      {"redirect to a scheme the request leaves out", server_.url("/to-https"), "http", Failure::Request,
       ErrorKind::NetworkPermanent, "Protocol \"https\" not supported"},
      {"plain http where https is required", server_.url("/file"), "https", Failure::Request,
       ErrorKind::NetworkPermanent, "Protocol \"http\" not supported"},
      {"connection refused", fmt::format("http://127.0.0.1:{}/file", refused_port), "http,https", Failure::Request,
       ErrorKind::NetworkTransient, fmt::format("Failed to connect to 127.0.0.1 port {} after ", refused_port)},
      {"body cut short", server_.url("/short"), "http,https", Failure::Stream, ErrorKind::NetworkTransient,
       "transfer closed with 90 bytes remaining to read"},
      {"body stalls", server_.url("/stall"), "http,https", Failure::Stream, ErrorKind::NetworkTransient,
       "Operation too slow: less than 1024 bytes received in 1 s"},
      {"no answer at all", server_.url("/silent"), "http,https", Failure::Request, ErrorKind::NetworkTransient,
       "Operation too slow: less than 1024 bytes received in 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = c.url;
    request.protocols = c.protocols;
    Seen seen = fetch(*client_, request);
    ASSERT_FALSE(seen.result);
    EXPECT_EQ(seen.result.error().kind, c.kind);
    EXPECT_EQ(seen.result.error().error.kind, c.error_kind);
    EXPECT_TRUE(seen.result.error().error.text.starts_with(c.text_start)) << seen.result.error().error.text;
    // A Request failure never announced a head; a Stream failure did.
    EXPECT_EQ(seen.head.has_value(), c.kind == Failure::Stream);
  }
  // The loop was followed up to the limit and no further.
  int loops = 0;
  for (const auto& r : server_.requests()) loops += r.target == "/loop";
  EXPECT_EQ(loops, 11);
}

TEST_F(HttpClientTest, StopTokenEndsATransferAsCancelled) {
  // Long limits: only the stop request, made from another thread while the
  // transfer waits for more of the body, can end it.
  std::stop_source stop;
  std::atomic<bool> body_started{false};
  Request request;
  request.url = server_.url("/stall");
  request.stop = stop.get_token();
  request.on_chunk = [&](std::string_view) -> Result<void> {
    body_started = true;
    return {};
  };
  std::jthread stopper([&] {
    while (!body_started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto result = get(*client_, request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Failure::Stream);
  EXPECT_EQ(result.error().error, (Error{"Operation cancelled", ErrorKind::Cancelled}));

  // Stopped before it starts: nothing is sent.
  auto before = server_.requests().size();
  result = get(*client_, request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Failure::Request);
  EXPECT_EQ(result.error().error.kind, ErrorKind::Cancelled);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(HttpClientTest, ARefusingCallbackEndsTheTransferWithItsOwnError) {
  const Error disk_full{"No space left on device (os error 28)", ErrorKind::LocalIo, 28};
  Request request;
  request.url = server_.url("/file");
  int chunks = 0;
  request.on_chunk = [&](std::string_view) -> Result<void> {
    ++chunks;
    return fail(disk_full);
  };
  auto result = get(*client_, request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Failure::Callback);
  EXPECT_EQ(result.error().error, disk_full);
  EXPECT_EQ(chunks, 1);

  // A refusal at the head, also for a body that is empty (HEAD).
  Request head;
  head.url = server_.url("/file");
  head.head_only = true;
  head.on_head = [](const Head&) -> Result<void> { return fail("Unexpected status", ErrorKind::InvalidInput); };
  result = get(*client_, head);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Failure::Callback);
  EXPECT_EQ(result.error().error, (Error{"Unexpected status", ErrorKind::InvalidInput}));
}

#ifdef _WIN32
// WinHTTP trusts the system store only: with a private authority file set,
// an https request fails saying so rather than trusting the store instead.
TEST_F(HttpClientTest, APrivateAuthorityFileFailsHttpsOnWindows) {
  set_ca_file_for_tests("C:/staging/authority.pem");
  Request request;
  request.url = fmt::format("https://127.0.0.1:{}/file", server_.port());
  auto https = get(*client_, request);
  request.url = server_.url("/file");
  auto plain = get(*client_, request);
  set_ca_file_for_tests("");
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().kind, Failure::Request);
  EXPECT_EQ(https.error().error,
            (Error{"A private certificate authority file (C:/staging/authority.pem) is not supported on Windows",
                   ErrorKind::NetworkPermanent}));
  // Nothing reached the server over https; plain http has no authority to check.
  EXPECT_TRUE(plain) << plain.error().error;
  EXPECT_EQ(server_.requests().size(), 1u);
}
#endif

TEST_F(HttpClientTest, BatchReportsEveryRequestOnRunsThread) {
  Batch batch(*client_);
  const auto runner = std::this_thread::get_id();
  std::vector<Request> requests(4);
  std::vector<std::string> bodies(requests.size());
  std::vector<std::optional<Failure::Kind>> failures(requests.size());
  std::atomic<bool> off_thread{false};
  int done_calls = 0;
  std::function<void(std::size_t, std::string)> start = [&](std::size_t i, std::string target) {
    requests[i].url = server_.url(target);
    requests[i].on_chunk = [&bodies, i](std::string_view bytes) -> Result<void> {
      bodies[i] += bytes;
      return {};
    };
    batch.add(requests[i], [&, i](std::expected<void, Failure> result) {
      if (std::this_thread::get_id() != runner) off_thread = true;
      ++done_calls;
      if (!result) failures[i] = result.error().kind;
      // A done callback may add more requests.
      if (i == 0) start(3, "/hop/1");
    });
  };
  start(0, "/file");
  start(1, "/nothing");
  start(2, "/short");
  batch.run([&] {
    if (std::this_thread::get_id() != runner) off_thread = true;
  });
  EXPECT_FALSE(off_thread);
  EXPECT_EQ(done_calls, 4);
  // The server closes every connection: one per answer, the redirect's too.
  EXPECT_EQ(batch.connections_opened(), 5u);
  EXPECT_EQ(batch.active(), 0u);
  EXPECT_EQ(bodies[0], kFile);
  EXPECT_EQ(bodies[1], "no such file");
  EXPECT_EQ(failures[2], Failure::Stream);
  EXPECT_EQ(bodies[3], "arrived");
  EXPECT_FALSE(failures[0] || failures[1] || failures[3]);
}

// One stop for a whole batch, as the transfer ends every range at once: a
// done callback stops the requests still waiting for their bodies.
TEST_F(HttpClientTest, OneStopEndsEveryRequestOfABatch) {
  Batch batch(*client_);
  std::stop_source end_all;
  std::vector<Request> requests(3);
  std::vector<std::optional<Failure>> failures(requests.size());
  const char* targets[] = {"/stall", "/stall", "/file"};
  std::atomic<int> bodies_started{0};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].url = server_.url(targets[i]);
    requests[i].stop = end_all.get_token();
    if (i < 2) {
      requests[i].on_chunk = [&](std::string_view) -> Result<void> {
        ++bodies_started;
        return {};
      };
    }
    batch.add(requests[i], [&, i](std::expected<void, Failure> result) {
      if (!result) failures[i] = result.error();
    });
  }
  // The file is done at once; the stop waits until both stalls have begun.
  batch.run([&] {
    if (bodies_started >= 2) end_all.request_stop();
  });
  EXPECT_FALSE(failures[2]);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(failures[i]) << i;
    EXPECT_EQ(failures[i]->error.kind, ErrorKind::Cancelled) << failures[i]->error;
  }
  EXPECT_EQ(batch.active(), 0u);
}

}  // namespace
}  // namespace quarnel::http
