// The HTTP client on Windows: WinHTTP in asynchronous mode, driven from the
// thread that performs the request. Asynchronous because a request handle
// closed while an operation waits is the documented way to end it, which is
// what a stop request or a stalled body needs; the thread itself only waits
// for each operation to complete, so callbacks run where they do with the
// libcurl backend.
//
// What differs from that backend: connections speak HTTP/1.1 only (no
// multiplexing; `share_connection` and a batch's `multiplex` change nothing),
// redirects are followed here rather than by WinHTTP (so the request's
// schemes, the limit and the texts are the same), TLS trusts the system's
// store only, and the proxy is the system's.
#include "net/http_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_backend.hpp"
#include "sys/win32.hpp"

namespace quarnel::http {

using sys::win32::narrow;
using sys::win32::widen;

struct Client {
  HINTERNET session = nullptr;
  RateLimiter limiter;
};

RateLimiter& rate_limiter(Client& client) { return client.limiter; }

namespace {

constexpr int kMaxRedirects = 10;
constexpr DWORD kBufferSize = 64 * 1024;
// How often a waiting transfer looks at its stop token and its pace, and how
// often a batch's tick runs.
constexpr auto kSampleSpacing = std::chrono::milliseconds(200);
constexpr std::chrono::milliseconds kTickEvery{100};
// How long a closed request handle may take to say it is gone before the
// transfer ends without waiting: its notification state then frees itself
// once WinHTTP is done with it. Windows ends a waiting operation at once;
// Wine only when the socket call under it returns (see the time-outs in
// perform()).
constexpr auto kCloseGrace = std::chrono::milliseconds(500);

// One request handle's notifications, written by WinHTTP's threads and read
// by the thread that drives the request.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  bool completed = false;  // the operation last started has completed
  DWORD bytes = 0;         // what DATA_AVAILABLE or READ_COMPLETE reported
  DWORD error = 0;         // REQUEST_ERROR's code
  DWORD secure_flags = 0;  // why the server's certificate was refused
  std::size_t connections = 0;
  bool closed = false;     // HANDLE_CLOSING: WinHTTP is done with this state
  bool abandoned = false;  // the transfer has ended without waiting for that
  // The body's buffer, here because WinHTTP writes into it until the read
  // completes or the handle is gone.
  std::vector<char> buffer = std::vector<char>(kBufferSize);
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ch = reinterpret_cast<Channel*>(context);
  if (ch == nullptr) return;  // a connection handle, or a request not yet set up
  std::unique_lock lock(ch->mutex);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      ++ch->connections;
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && length >= sizeof(DWORD)) ch->secure_flags = *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      ch->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      ch->bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      ch->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      ch->bytes = length;
      ch->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      ch->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (ch->error == 0) ch->error = ERROR_WINHTTP_INTERNAL_ERROR;
      ch->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last notification of the handle: an abandoned state is freed.
      ch->closed = true;
      if (ch->abandoned) {
        lock.unlock();
        delete ch;
        return;
      }
      break;
    default:
      return;
  }
  ch->changed.notify_all();
}

// The proxy: the system's automatic choice (WPAD, a configuration script or
// the user's settings) where WinHTTP offers it (Windows 8.1 on); before
// that, the user's manually set proxy if there is one, else WinHTTP's own
// setting.
HINTERNET open_session() {
  constexpr DWORD flags = WINHTTP_FLAG_ASYNC;
  // No user agent, as with the other backend.
  if (HINTERNET s = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, flags)) {
    return s;
  }
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  HINTERNET s = nullptr;
  if (::WinHttpGetIEProxyConfigForCurrentUser(&ie) && ie.lpszProxy != nullptr) {
    s = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy,
                      ie.lpszProxyBypass != nullptr ? ie.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, flags);
  }
  for (LPWSTR text : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass}) {
    if (text != nullptr) ::GlobalFree(text);
  }
  if (s == nullptr) {
    s = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                      flags);
  }
  return s;
}

Error win_error(std::string text, ErrorKind kind, DWORD code) {
  return Error{std::move(text), kind, static_cast<int>(code)};
}

}  // namespace

Result<Client*> detail::create_client() {
  HINTERNET session = open_session();
  if (session == nullptr) {
    const DWORD code = ::GetLastError();
    return fail(win_error(fmt::format("WinHTTP cannot be set up (os error {})", code), ErrorKind::Other, code));
  }
  constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER;
  if (::WinHttpSetStatusCallback(session, on_status, kNotifications, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD code = ::GetLastError();
    ::WinHttpCloseHandle(session);
    return fail(win_error(fmt::format("WinHTTP cannot report progress (os error {})", code), ErrorKind::Other, code));
  }
  auto* c = new Client;
  c->session = session;
  return c;
}

void ClientDelete::operator()(Client* client) const {
  ::WinHttpCloseHandle(client->session);
  delete client;
}

namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "https" for "HTTPS://host/", "" when `url` names no scheme.
std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return lower(std::string(url.substr(0, colon)));
}

bool allowed(const std::string& protocols, const std::string& scheme) {
  std::string_view list = protocols;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (lower(std::string(item)) == scheme) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Where a Location header sends a request for `base`.
std::string resolve(const std::string& base, std::string location) {
  if (auto hash = location.find('#'); hash != std::string::npos) location.resize(hash);
  if (!scheme_of(location).empty()) return location;
  const auto authority = base.find("://") + 3;
  if (location.starts_with("//")) return base.substr(0, authority - 2) + location;
  const auto path_start = std::min(base.find_first_of("/?#", authority), base.size());
  const std::string origin = base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  std::string path = base.substr(path_start);
  if (auto end = path.find_first_of("?#"); end != std::string::npos) path.resize(end);
  if (location.starts_with("?")) return origin + (path.empty() ? "/" : path) + location;
  auto slash = path.rfind('/');
  return origin + (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + location;
}

// True when less than `min_bytes` arrived in the last whole window; the same
// rule as the other backend, sampled while waiting as well as per piece.
class Pace {
 public:
  explicit Pace(const Limits& limits) : limits_(limits) { samples_.emplace_back(Clock::now(), 0); }
  bool too_slow(std::uint64_t received) {
    auto now = Clock::now();
    if (now - samples_.back().first >= kSampleSpacing) samples_.emplace_back(now, received);
    auto window_start = now - limits_.window;
    while (samples_.size() >= 2 && samples_[1].first <= window_start) samples_.pop_front();
    const auto& [when, bytes] = samples_.front();
    return when <= window_start && received - bytes < limits_.min_bytes;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Limits limits_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// Everything one call of perform() knows, across the redirects it follows.
struct Transfer {
  const Request& request;
  RateLimiter& limiter;
  std::stop_token stop;
  Limits limits;
  Pace pace;
  std::uint64_t received = 0;  // body bytes of every answer, for the pace
  bool sent = false;  // the request went out: a time-out is no longer the connection's
  bool head_delivered = false;
};

enum class Waited { Completed, Failed, Stopped, TooSlow };

// One request handle on one connection handle. Closing it ends whatever
// operation still waits; the notification state is freed once WinHTTP says
// the handle is gone.
class Exchange {
 public:
  Exchange() : ch_(new Channel) {}
  ~Exchange() { close(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  Channel& channel() { return *ch_; }
  // The channel is the request's context from here on.
  bool attach() {
    auto context = reinterpret_cast<DWORD_PTR>(ch_);
    attached_ = ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    return attached_;
  }

  // Starts an operation and waits for it, looking at the stop token and the
  // pace every so often.
  template <class Start>
  Waited run(Transfer& t, Start start) {
    {
      std::lock_guard lock(ch_->mutex);
      ch_->completed = false;
      ch_->error = 0;
    }
    if (!start()) {
      std::lock_guard lock(ch_->mutex);
      ch_->error = ::GetLastError();
      return Waited::Failed;
    }
    for (;;) {
      {
        std::unique_lock lock(ch_->mutex);
        if (ch_->changed.wait_for(lock, kSampleSpacing, [&] { return ch_->completed; })) {
          return ch_->error != 0 ? Waited::Failed : Waited::Completed;
        }
      }
      if (t.stop.stop_requested()) return Waited::Stopped;
      if (t.pace.too_slow(t.received)) return Waited::TooSlow;
    }
  }

  std::size_t close() {
    std::size_t connections = 0;
    if (request != nullptr) {
      ::WinHttpCloseHandle(request);
      request = nullptr;
      std::unique_lock lock(ch_->mutex);
      bool gone = !attached_ || ch_->changed.wait_for(lock, kCloseGrace, [&] { return ch_->closed; });
      connections = ch_->connections;
      ch_->connections = 0;
      if (!gone) {
        ch_->abandoned = true;  // freed by its HANDLE_CLOSING notification
        lock.unlock();
        ch_ = nullptr;
      }
    }
    if (connect != nullptr) {
      ::WinHttpCloseHandle(connect);
      connect = nullptr;
    }
    delete ch_;
    ch_ = nullptr;
    return connections;
  }

 private:
  Channel* ch_;
  bool attached_ = false;
};

// The texts follow the other backend's, so a log reads the same on either
// system; the WinHTTP code travels in os_errno.
Error failure_of(DWORD code, const Transfer& t, std::string_view host, int port, DWORD secure_flags,
                 std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return win_error(fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server", host,
                                   port, ms),
                       ErrorKind::NetworkTransient, code);
    case ERROR_WINHTTP_TIMEOUT:
      return win_error(t.sent ? "Timeout was reached" : fmt::format("Connection timed out after {} milliseconds", ms),
                       ErrorKind::NetworkTransient, code);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return win_error(fmt::format("Could not resolve host: {}", host), ErrorKind::NetworkTransient, code);
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return win_error("URL using bad/illegal format or missing URL", ErrorKind::NetworkPermanent, code);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return win_error("Weird server reply", ErrorKind::NetworkTransient, code);
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
      // A certificate refused is final; a handshake that broke may pass on
      // another attempt. Wine 8 reports a refused certificate as a channel
      // error without flags, so there it reads as the latter.
      const DWORD cert_flags = secure_flags & ~DWORD{WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR};
      const bool handshake = code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR ||
                             (code == ERROR_WINHTTP_SECURE_FAILURE && secure_flags != 0);
      if (handshake && cert_flags == 0) {
        return win_error("SSL connect error", ErrorKind::NetworkTransient, code);
      }
      std::string_view why = "the server's certificate is not trusted";
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA || code == ERROR_WINHTTP_SECURE_INVALID_CA) {
        why = "unable to get local issuer certificate";
      } else if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID ||
                 code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) {
        why = "certificate name does not match the host name";
      } else if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID ||
                 code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
        why = "certificate has expired or is not yet valid";
      } else if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED ||
                 code == ERROR_WINHTTP_SECURE_CERT_REVOKED) {
        why = "certificate revoked";
      }
      return win_error(fmt::format("SSL certificate problem: {}", why), ErrorKind::NetworkPermanent, code);
    }
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return win_error(
          t.head_delivered ? "Failure when receiving data from the peer" : "Send failure: Connection was reset",
          ErrorKind::NetworkTransient, code);
    case ERROR_NOT_ENOUGH_MEMORY:
      return win_error("Out of memory", ErrorKind::LocalIo, code);
    default:
      return win_error(fmt::format("WinHTTP failed (os error {})", code), ErrorKind::NetworkTransient, code);
  }
}

std::unexpected<Failure> failed(const Transfer& t, Error error) {
  return std::unexpected(Failure{t.head_delivered ? Failure::Stream : Failure::Request, std::move(error)});
}

std::unexpected<Failure> cancelled(const Transfer& t) {
  return failed(t, {"Operation cancelled", ErrorKind::Cancelled});
}

std::unexpected<Failure> too_slow(const Transfer& t) {
  return failed(t, {fmt::format("Operation too slow: less than {} bytes received in {} s", t.limits.min_bytes,
                                t.limits.window.count()),
                    ErrorKind::NetworkTransient});
}

// The answer's status and headers, names in lower case, the last value winning.
Head read_head(HINTERNET request) {
  Head head;
  DWORD status = 0;
  DWORD size = sizeof status;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
  head.status = static_cast<long>(status);
  size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                            WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(size / sizeof(wchar_t));
    std::string text = narrow(raw);
    std::string_view rest = text;
    bool status_line = true;
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
      if (std::exchange(status_line, false)) continue;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      head.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
    }
  }
  if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
    std::uint64_t length = 0;
    const char* end = it->second.data() + it->second.size();
    if (auto [ptr, ec] = std::from_chars(it->second.data(), end, length); ec == std::errc() && ptr == end) {
      head.content_length = length;
    }
  }
  // A 304 may carry the length of the body it does not send; none comes.
  if (head.status == 204 || head.status == 304) head.content_length = 0;
  return head;
}

bool followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<void, Failure> perform(Client& client, const Request& request, std::stop_token stop,
                                     std::size_t& connections) {
  Transfer t{request, client.limiter, std::move(stop), limits(), Pace(limits())};
  const auto started = std::chrono::steady_clock::now();
  if (t.stop.stop_requested()) return cancelled(t);
  std::string url = request.url;
  const std::string ca = detail::ca_file();
  for (int redirects = 0;; ++redirects) {
    const std::string scheme = scheme_of(url);
    if (!allowed(request.protocols, scheme) || (scheme != "http" && scheme != "https")) {
      return failed(t, {fmt::format("Protocol \"{}\" not supported or disabled", scheme),
                        ErrorKind::NetworkPermanent});
    }
    // WinHTTP trusts the system store and nothing else; a private authority
    // must not quietly become "trust the system instead".
    if (scheme == "https" && !ca.empty()) {
      return failed(t, {fmt::format("A private certificate authority file ({}) is not supported on Windows", ca),
                        ErrorKind::NetworkPermanent});
    }
    std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || parts.dwHostNameLength == 0) {
      return failed(t, win_error("URL using bad/illegal format or missing URL", ErrorKind::NetworkPermanent,
                                 ::GetLastError()));
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (auto hash = target.find(L'#'); hash != std::wstring::npos) target.resize(hash);
    if (target.empty()) target = L"/";
    const std::string host_text = narrow(host);

    Exchange x;
    x.connect = ::WinHttpConnect(client.session, host.c_str(), parts.nPort, 0);
    if (x.connect != nullptr) {
      // The target is sent as given: callers percent-encode it themselves.
      x.request = ::WinHttpOpenRequest(x.connect, request.head_only ? L"HEAD" : L"GET", target.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                           (scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    }
    if (x.request == nullptr || !x.attach()) {
      const DWORD code = ::GetLastError();
      return failed(t, win_error(fmt::format("cannot start a transfer (os error {})", code), ErrorKind::LocalIo, code));
    }
    // Redirects are followed below; cookies and automatic logons stay off.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(x.request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    ::WinHttpSetOption(x.request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    // The connect limit covers the name lookup too. Sending and receiving
    // are watched by the pace rule; WinHTTP's own limits sit a second past
    // its window, where a socket call that got nothing has failed the rule
    // already, so they never decide, but they do bound how long a socket
    // call of a closed handle can go on (Wine ends it only then).
    const auto ms = [](auto d) {
      return static_cast<int>(std::clamp<std::int64_t>(std::chrono::milliseconds(d).count(), 1, INT32_MAX));
    };
    const int connect_ms = ms(t.limits.connect);
    const int quiet_ms = ms(t.limits.window + std::chrono::seconds(1));
    ::WinHttpSetTimeouts(x.request, connect_ms, connect_ms, quiet_ms, quiet_ms);
    DWORD quiet = static_cast<DWORD>(quiet_ms);
    ::WinHttpSetOption(x.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &quiet, sizeof quiet);

    std::wstring headers;
    for (const auto& h : request.headers) headers += widen(h) + L"\r\n";

    auto error_of = [&](Waited how) -> std::unexpected<Failure> {
      if (how == Waited::Stopped) return cancelled(t);
      if (how == Waited::TooSlow) return too_slow(t);
      std::lock_guard lock(x.channel().mutex);
      return failed(t, failure_of(x.channel().error, t, host_text, parts.nPort, x.channel().secure_flags,
                                  std::chrono::steady_clock::now() - started));
    };
    auto finish = [&](std::expected<void, Failure> result) {
      connections += x.close();
      return result;
    };

    Waited how = x.run(t, [&] {
      return ::WinHttpSendRequest(x.request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                  static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                                  reinterpret_cast<DWORD_PTR>(&x.channel()));
    });
    if (how == Waited::Completed) {
      t.sent = true;
      how = x.run(t, [&] { return ::WinHttpReceiveResponse(x.request, nullptr); });
    }
    if (how != Waited::Completed) return finish(error_of(how));

    Head head = read_head(x.request);
    if (followed(head.status) && head.headers.contains("location")) {
      if (redirects == kMaxRedirects) {
        return finish(failed(t, {fmt::format("Maximum ({}) redirects followed", kMaxRedirects),
                                 ErrorKind::NetworkPermanent}));
      }
      url = resolve(url, head.headers["location"]);
      connections += x.close();
      continue;
    }

    t.head_delivered = true;
    if (request.on_head) {
      if (auto ok = request.on_head(head); !ok) return finish(std::unexpected(Failure{Failure::Callback, ok.error()}));
    }
    if (request.head_only) return finish({});

    std::uint64_t body = 0;
    for (;;) {
      how = x.run(t, [&] { return ::WinHttpQueryDataAvailable(x.request, nullptr); });
      DWORD available = 0;
      if (how == Waited::Completed) {
        std::lock_guard lock(x.channel().mutex);
        available = x.channel().bytes;
      }
      if (how == Waited::Completed && available > 0) {
        how = x.run(t, [&] {
          return ::WinHttpReadData(x.request, x.channel().buffer.data(), std::min(available, kBufferSize), nullptr);
        });
      }
      DWORD n = 0;
      if (how == Waited::Completed) {
        std::lock_guard lock(x.channel().mutex);
        n = available > 0 ? x.channel().bytes : 0;
      }
      if (how != Waited::Completed || n == 0) {
        const bool short_body = head.content_length && body < *head.content_length;
        if ((how == Waited::Completed || how == Waited::Failed) && short_body) {
          return finish(failed(t, {fmt::format("transfer closed with {} bytes remaining to read",
                                               *head.content_length - body),
                                   ErrorKind::NetworkTransient}));
        }
        if (how != Waited::Completed) return finish(error_of(how));
        return finish({});
      }
      body += n;
      t.received += n;
      if (request.on_chunk) {
        if (auto ok = request.on_chunk(std::string_view(x.channel().buffer.data(), n)); !ok) {
          return finish(std::unexpected(Failure{Failure::Callback, ok.error()}));
        }
      }
      // Holding the next read back holds the socket, so TCP slows the server.
      if (!t.limiter.take(n, t.stop)) return finish(cancelled(t));
      if (t.stop.stop_requested()) return finish(cancelled(t));
      if (t.pace.too_slow(t.received)) return finish(too_slow(t));
    }
  }
}

}  // namespace

std::expected<void, Failure> get(Client& client, const Request& request) {
  std::size_t connections = 0;
  return perform(client, request, request.stop, connections);
}

// Each request runs on a thread of its own (callers cap how many they add);
// what ended is handed to run()'s thread, which calls `done` and `tick`.
struct Batch::State {
  Client* client = nullptr;
  mutable std::mutex mutex;
  std::condition_variable changed;
  // A request's own stop is passed on to its transfer by run()'s loop, and
  // the batch's end by the destructor, never by a stop callback: with this
  // toolchain a callback's hand-over between threads can miss its wake-up
  // and hang.
  struct Running {
    std::thread thread;
    const Request* request = nullptr;
    std::stop_source stop;
  };
  std::map<std::size_t, Running> running;
  std::size_t next_id = 0;
  std::size_t opened = 0;
  struct Ended {
    std::size_t id;
    std::expected<void, Failure> result;
    Done done;
  };
  std::vector<Ended> ended;
};

// `multiplex` has no effect: WinHTTP here speaks HTTP/1.1, one request per
// connection at a time.
Batch::Batch(Client& client, bool) : state_(std::make_unique<State>()) { state_->client = &client; }

Batch::~Batch() {
  if (!state_) return;
  std::map<std::size_t, State::Running> running;
  {
    std::lock_guard lock(state_->mutex);
    running = std::move(state_->running);
  }
  for (auto& [id, r] : running) r.stop.request_stop();
  for (auto& [id, r] : running) r.thread.join();
}

std::size_t Batch::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

// Counted from WinHTTP's notices of connections made, so reused ones are not.
std::size_t Batch::connections_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

void Batch::add(const Request& request, Done done) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const std::size_t id = s.next_id++;
  State::Running& r = s.running[id];
  r.request = &request;
  if (request.stop.stop_requested()) r.stop.request_stop();
  r.thread = std::thread([&s, &request, id, done = std::move(done), stop = r.stop]() mutable {
    std::size_t connections = 0;
    auto result = perform(*s.client, request, stop.get_token(), connections);
    std::lock_guard ended_lock(s.mutex);
    s.opened += connections;
    s.ended.push_back({id, std::move(result), std::move(done)});
    s.changed.notify_all();
  });
}

void Batch::run(const std::function<void()>& tick) {
  State& s = *state_;
  auto last_tick = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<State::Ended> ended;
    {
      std::unique_lock lock(s.mutex);
      if (s.ended.empty() && s.running.empty()) return;
      s.changed.wait_for(lock, kTickEvery, [&] { return !s.ended.empty(); });
      ended = std::move(s.ended);
      s.ended.clear();
      for (auto& [id, r] : s.running) {
        if (r.request->stop.stop_requested()) r.stop.request_stop();
      }
    }
    for (auto& e : ended) {
      std::thread thread;
      {
        std::lock_guard lock(s.mutex);
        auto it = s.running.find(e.id);
        thread = std::move(it->second.thread);
        s.running.erase(it);
      }
      thread.join();
      e.done(std::move(e.result));
    }
    auto now = std::chrono::steady_clock::now();
    if (tick && now - last_tick >= kTickEvery) {
      last_tick = now;
      tick();
    }
  }
}

}  // namespace quarnel::http
