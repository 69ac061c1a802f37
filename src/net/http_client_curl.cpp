#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <atomic>
#include <mutex>

#include "client_backend.hpp"
#include "sys/handle.hpp"

namespace quarnel::http {

struct Client {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  RateLimiter limiter;
};

RateLimiter& rate_limiter(Client& client) { return client.limiter; }

namespace {

using Easy = Handle<CURL*, curl_easy_cleanup>;
using HeaderList = Handle<curl_slist*, curl_slist_free_all>;

constexpr long kMaxIdleConnections = 10;  // one host in practice, so per host too
constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 64 * 1024;
// How often a batch's tick runs, and the longest a batch sleeps in one wait.
constexpr std::chrono::milliseconds kTickEvery{100};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Client*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// libcurl's global state is set up once for the process, before the first
// client, and never torn down.
Result<void> init_curl() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return {};
}

}  // namespace

Result<Client*> detail::create_client() {
  QUARNEL_TRY(init_curl());
  auto* c = new Client;
  c->share = curl_share_init();
  if (c->share == nullptr) {
    delete c;
    return fail("cannot create a connection share");
  }
  CURLSHcode rc = curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, lock_share);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(c->share, CURLSHOPT_USERDATA, c);
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(c->share, CURLSHOPT_SHARE, data);
  }
  if (rc != CURLSHE_OK) {
    std::string text = curl_share_strerror(rc);
    curl_share_cleanup(c->share);
    delete c;
    return fail(text);
  }
  return c;
}

namespace {

// What one transfer knows while libcurl drives it.
struct Transfer {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  bool location_seen = false;
  bool head_delivered = false;
  std::map<std::string, std::string> headers;  // of the response being received
  std::optional<Error> refused;  // a callback's own failure
  bool cancelled = false;
  RateLimiter* limiter = nullptr;
  bool buffer_sized = false;
  // Pace: (time, bytes received) samples covering at least the last window.
  Limits limits;
  std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> samples;
  bool too_slow = false;
};

// Sampled a few times a second at most: enough for a window of seconds
// without keeping a sample per written block.
constexpr auto kSampleSpacing = std::chrono::milliseconds(200);

// True when less than `min_bytes` arrived in the last whole window.
bool below_pace(Transfer& t, curl_off_t received) {
  auto now = std::chrono::steady_clock::now();
  if (t.samples.empty() || now - t.samples.back().first >= kSampleSpacing) t.samples.emplace_back(now, received);
  auto window_start = now - t.limits.window;
  // Keep the newest sample at or before the window's start.
  while (t.samples.size() >= 2 && t.samples[1].first <= window_start) t.samples.pop_front();
  const auto& [when, bytes] = t.samples.front();
  return when <= window_start && static_cast<std::uint64_t>(received - bytes) < t.limits.min_bytes;
}

bool deliver_head(Transfer& t) {
  t.head_delivered = true;
  Head head;
  head.headers = std::move(t.headers);
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &head.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  long version = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    head.multiplexed = version >= CURL_HTTP_VERSION_2_0;
  }
  if (t.request->on_head) {
    if (auto ok = t.request->on_head(head); !ok) {
      t.refused = ok.error();
      return false;
    }
  }
  return true;
}

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Headers arrive line by line, for every response on the way (1xx, followed
// redirects); the blank line closing the final response's headers is where
// the caller learns the status.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (starts_with_nocase(line, "http/")) {
    t.location_seen = false;
    t.headers.clear();
  } else if ((line == "\r\n" || line == "\n") && !t.head_delivered) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    bool interim = status < 200;
    bool followed = status >= 300 && status <= 399 && t.location_seen;
    if (!interim && !followed && !deliver_head(t)) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "location") t.location_seen = true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    t.headers[std::move(name)] = std::string(value);
  }
  return n;
}

// Under a limit, a receive buffer the kernel grows to megabytes would take
// that much at full speed while the limiter waits, which is the bandwidth the
// limit is meant to leave to others. A sixteenth of a second at the rate
// (the kernel doubles it) still keeps a round trip of 125 ms busy. The size
// stays with the connection, also when it is reused after the limit is lifted.
void size_receive_buffer(Transfer& t) {
  const std::uint64_t rate = t.limiter->rate();
  if (rate == 0) return;
  t.buffer_sized = true;
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return;
  const int size = static_cast<int>(std::clamp<std::uint64_t>(rate / 16, 16 * 1024, 4 * 1024 * 1024));
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t.head_delivered && !deliver_head(t)) return 0;
  if (t.request->on_chunk) {
    if (auto ok = t.request->on_chunk(std::string_view(data, n)); !ok) {
      t.refused = ok.error();
      return 0;
    }
  }
  // Holding the callback back holds the socket: the server is slowed by
  // TCP itself, whatever the number of connections.
  if (t.limiter && !t.buffer_sized) size_receive_buffer(t);
  if (t.limiter && !t.limiter->take(n, t.request->stop)) {
    t.cancelled = true;
    return 0;
  }
  return n;
}

// libcurl calls this about once a second even while no byte moves, so a
// stop request or a stall ends a silent transfer too.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->stop.stop_requested()) {
    t.cancelled = true;
    return 1;
  }
  if (below_pace(t, received)) {
    t.too_slow = true;
    return 1;
  }
  return 0;
}

}  // namespace

void ClientDelete::operator()(Client* client) const {
  curl_share_cleanup(client->share);
  delete client;
}

ErrorKind failure_kind(CURLcode rc) {
  switch (rc) {
    // The request itself is wrong, or the peer cannot be trusted: asking
    // again gives the same answer.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return ErrorKind::NetworkPermanent;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Cancelled;
    default:
      return ErrorKind::NetworkTransient;
  }
}

namespace {

// One request's libcurl handle with everything its callbacks and options
// point at, kept at one address while libcurl drives it.
struct Prepared {
  Easy easy;
  Transfer t;
  HeaderList headers;
  std::string ca;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

std::expected<std::unique_ptr<Prepared>, Failure> prepare(Client& c, const Request& request) {
  if (request.stop.stop_requested()) {
    return std::unexpected(Failure{Failure::Request, {"Operation cancelled", ErrorKind::Cancelled}});
  }
  auto p = std::make_unique<Prepared>();
  p->easy.reset(curl_easy_init());
  if (!p->easy) {
    return std::unexpected(Failure{Failure::Request, {"cannot create a transfer", ErrorKind::LocalIo}});
  }
  CURL* easy = p->easy.get();
  Transfer& t = p->t;
  t.easy = easy;
  t.request = &request;
  t.limiter = &c.limiter;
  t.limits = limits();
  t.samples.emplace_back(std::chrono::steady_clock::now(), 0);

  for (const auto& h : request.headers) p->headers.reset(curl_slist_append(p->headers.release(), h.c_str()));
  p->ca = detail::ca_file();

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, c.share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, p->error_buffer);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  if (request.head_only) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  // Plain http never multiplexes here (no HTTP/2 without TLS), so waiting
  // would only hold the first requests back.
  if (request.share_connection && request.url.starts_with("https:")) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(t.limits.connect.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!p->ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, p->ca.c_str());
  if (p->headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, p->headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  return p;
}

// The outcome of a transfer libcurl ended with `rc`.
std::expected<void, Failure> outcome_of(Prepared& p, CURLcode rc) {
  Transfer& t = p.t;
  std::string detail = p.error_buffer[0] != '\0' ? std::string(p.error_buffer) : curl_easy_strerror(rc);
  std::expected<void, Failure> result;
  if (t.refused) {
    result = std::unexpected(Failure{Failure::Callback, std::move(*t.refused)});
  } else if (t.cancelled) {
    result = std::unexpected(Failure{t.head_delivered ? Failure::Stream : Failure::Request,
                                     {"Operation cancelled", ErrorKind::Cancelled}});
  } else if (t.too_slow) {
    result = std::unexpected(Failure{
        t.head_delivered ? Failure::Stream : Failure::Request,
        {fmt::format("Operation too slow: less than {} bytes received in {} s", t.limits.min_bytes,
                     t.limits.window.count()),
         ErrorKind::NetworkTransient}});
  } else if (rc != CURLE_OK) {
    result = std::unexpected(Failure{t.head_delivered ? Failure::Stream : Failure::Request,
                                     {detail, failure_kind(rc)}});
  } else if (!t.head_delivered && !deliver_head(t)) {
    // An empty body: the head was never announced by a body chunk.
    result = std::unexpected(Failure{Failure::Callback, std::move(*t.refused)});
  }
  return result;
}

}  // namespace

std::expected<void, Failure> get(Client& c, const Request& request) {
  auto prepared = prepare(c, request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  CURLcode rc = curl_easy_perform((*prepared)->easy.get());
  return outcome_of(**prepared, rc);
}

struct Batch::State {
  Client* client = nullptr;
  CURLM* multi = nullptr;
  struct Entry {
    std::unique_ptr<Prepared> prepared;
    Done done;
  };
  std::map<CURL*, Entry> running;
  std::size_t opened = 0;
  // Requests that ended before libcurl took them, reported by run().
  std::vector<std::pair<std::expected<void, Failure>, Done>> settled;
};

Batch::Batch(Client& client, bool multiplex) : state_(std::make_unique<State>()) {
  state_->client = &client;
  if (init_curl()) state_->multi = curl_multi_init();
  if (state_->multi) {
    curl_multi_setopt(state_->multi, CURLMOPT_PIPELINING, multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  }
}

Batch::~Batch() {
  if (!state_) return;
  for (auto& [easy, entry] : state_->running) {
    if (state_->multi) curl_multi_remove_handle(state_->multi, easy);
  }
  state_->running.clear();
  if (state_->multi) curl_multi_cleanup(state_->multi);
}

std::size_t Batch::active() const { return state_->running.size(); }

std::size_t Batch::connections_opened() const { return state_->opened; }

void Batch::add(const Request& request, Done done) {
  if (!state_->multi) {
    state_->settled.emplace_back(
        std::unexpected(Failure{Failure::Request, {"cannot create a transfer", ErrorKind::LocalIo}}), std::move(done));
    return;
  }
  auto prepared = prepare(*state_->client, request);
  if (!prepared) {
    state_->settled.emplace_back(std::unexpected(std::move(prepared.error())), std::move(done));
    return;
  }
  CURL* easy = (*prepared)->easy.get();
  if (curl_multi_add_handle(state_->multi, easy) != CURLM_OK) {
    state_->settled.emplace_back(
        std::unexpected(Failure{Failure::Request, {"cannot start a transfer", ErrorKind::LocalIo}}), std::move(done));
    return;
  }
  state_->running.emplace(easy, State::Entry{std::move(*prepared), std::move(done)});
}

void Batch::run(const std::function<void()>& tick) {
  auto last_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Report what ended; a callback may add requests, so the list is taken first.
    while (!state_->settled.empty()) {
      auto settled = std::move(state_->settled);
      state_->settled.clear();
      for (auto& [result, done] : settled) done(std::move(result));
    }
    if (state_->running.empty()) return;
    int still = 0;
    curl_multi_perform(state_->multi, &still);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(state_->multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = state_->running.find(easy);
      if (it == state_->running.end()) continue;
      long opened = 0;
      if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0) {
        state_->opened += static_cast<std::size_t>(opened);
      }
      curl_multi_remove_handle(state_->multi, easy);
      State::Entry entry = std::move(it->second);
      state_->running.erase(it);
      state_->settled.emplace_back(outcome_of(*entry.prepared, rc), std::move(entry.done));
    }
    if (!state_->settled.empty()) continue;
    auto now = std::chrono::steady_clock::now();
    if (tick && now - last_tick >= kTickEvery) {
      last_tick = now;
      tick();
      continue;
    }
    curl_multi_poll(state_->multi, nullptr, 0, static_cast<int>(kTickEvery.count()), nullptr);
  }
}

}  // namespace quarnel::http
