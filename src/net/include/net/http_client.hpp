#pragma once
// HTTP_CLIENT: an HTTP client on libcurl (on Windows: WinHTTP, see
// http_client_win.cpp for what differs). Connections, DNS answers and TLS
// sessions are shared between all requests on one client, so the manifest
// fetch and the archive download reuse one connection. Whoever runs the
// requests owns the client (the application, quarnelctl, a test).
//
// There is no overall request time-out (a large archive may take as long as
// it takes), but a connection attempt and a body that has all but stopped
// are given up (see Limits), so a dead or trickling server cannot hold a run
// forever.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "net/rate_limit.hpp"
#include "sys/result.hpp"

namespace quarnel::http {

struct Client;
struct ClientDelete {
  // Only once no request runs on the client any more.
  void operator()(Client* client) const;
};
using OwnedClient = std::unique_ptr<Client, ClientDelete>;

// "Failed to create HTTP client: {}" when libcurl or its TLS layer (WinHTTP
// on Windows) cannot be set up.
[[nodiscard]] Result<OwnedClient> make_client();

// The download limit of every body `client` receives, all transfers
// together; set at any time, it applies to running transfers too.
RateLimiter& rate_limiter(Client& client);

// The final response's status line and length, once its headers are in.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  // Answered over HTTP/2 or later: the connection carries several requests
  // at once.
  bool multiplexed = false;
};

// "404 Not Found": the status and its standard reason phrase.
std::string status_text(long status);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  bool head_only = false;            // HEAD instead of GET
  // Schemes allowed for the URL and for redirects ("https" for a caller that
  // must never fall back to plain text).
  std::string protocols = "http,https";
  // In a batch that shares connections, an https request waits to learn
  // whether an open connection can carry it beside others (HTTP/2) rather
  // than opening one of its own.
  bool share_connection = false;
  // Called once when the final response's headers are complete; a failure
  // ends the transfer and is returned as Failure::Callback.
  std::function<Result<void>(const Head&)> on_head;
  // Called for every piece of the body in arrival order; a failure ends the
  // transfer as above.
  std::function<Result<void>(std::string_view)> on_chunk;
  // Ends the transfer within about a second of a stop request, with a
  // failure of kind Cancelled.
  std::stop_token stop;
};

// How long a transfer may wait: a connection attempt is given up after
// `connect`; a transfer that receives less than `min_bytes` in any `window`
// fails (from the start of the request, so waiting for headers counts).
struct Limits {
  std::chrono::seconds connect{30};
  std::chrono::seconds window{60};
  std::uint64_t min_bytes = 60 * 1024;
};

// The limits in force.
Limits limits();

// Percent-encodes everything but the unreserved characters, so `text` is
// one path segment or one query value whatever it holds.
std::string percent_encode(std::string_view text);

struct Failure {
  enum Kind {
    Request,   // not sent, or no response headers arrived
    Stream,    // the body broke off or stalled after the headers arrived
    Callback,  // one of the request's callbacks refused; the error is its own
  } kind;
  Error error;  // the backend's description, with the kind of failure (and
                // on Windows the WinHTTP code in os_errno)
};

// The kind of failure an HTTP status is: client errors are permanent but for
// 408 and 429; everything else may pass on another attempt.
ErrorKind status_kind(long status);

// The retry policy: whether another attempt can change the outcome.
bool worth_retrying(const Error& error);

// Performs one request on the calling thread.
std::expected<void, Failure> get(Client& client, const Request& request);

// Runs several requests at once on the calling thread, through one libcurl
// multi handle over the client's shared connections. Each request keeps
// the stall rule, its callbacks and its stop token as get() has them, so
// stopping every request of a batch is one shared stop token. A request's
// bytes all pass through its own on_chunk, which is where a caller paces or
// counts the total of the whole batch.
class Batch {
 public:
  using Done = std::function<void(std::expected<void, Failure>)>;
  // With `multiplex`, requests may share one HTTP/2 connection; without,
  // each request in flight has a connection of its own, which is what
  // several parts of one file need on a lossy link.
  explicit Batch(Client& client, bool multiplex = false);
  // Ends whatever still runs, without calling its `done`.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Starts `request`, which must outlive its transfer. `done` runs on
  // run()'s thread once the request ended, also when it could not start.
  void add(const Request& request, Done done);
  // Drives the requests until none is left. `done` callbacks and `tick`
  // (about ten times a second) may add more.
  void run(const std::function<void()>& tick = {});
  // Requests started and not yet ended.
  std::size_t active() const;
  // Connections the batch's ended requests had to open (not those reused).
  std::size_t connections_opened() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A certificate authority file trusted instead of the system store, for a
// staging server with a private authority (empty: the system store again).
// WinHTTP cannot trust a file: on Windows every https request then fails
// with a failure saying so, rather than trusting the system store instead.
void set_ca_file(std::string path);

// Seams for tests: a certificate authority file as above, shorter limits, or
// only a shorter window for a body that has stopped moving.
void set_ca_file_for_tests(std::string path);
void set_limits_for_tests(Limits limits);
void set_stall_limit_for_tests(std::chrono::seconds window);

}  // namespace quarnel::http
