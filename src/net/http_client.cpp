/*
 * Holds the process-wide HTTP settings and the helpers for encoding, status texts and retry
 * decisions. The backends read the settings through limits() and detail::ca_file() as a request
 * starts, so a change reaches later requests and leaves running ones alone. make_client turns the
 * backend's raw client into an owned one. status_kind sorts a status into an error kind, which
 * worth_retrying can then judge.
 */
#include "net/http_client.hpp"

#include <fmt/core.h>

#include <mutex>
#include <string>
#include <utility>

#include "client_backend.hpp"

// The parts of the HTTP client that do not depend on the library carrying
// the requests: limits, texts, the retry policy and the test seams.
namespace quarnel::http {

namespace {

// Each mutex guards the one variable declared after it. No function here takes both, so there is
// no lock order to keep.
std::mutex g_limits_mutex;
Limits g_limits;
std::mutex g_ca_mutex;
std::string g_ca_file;

}  // namespace

std::string detail::ca_file() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_file;
}

Limits limits() {
  std::lock_guard lock(g_limits_mutex);
  // The copy is made while the lock is held, so the caller gets a consistent set of limits that
  // later setters cannot alter.
  return g_limits;
}

// Works byte by byte on a single component, not a whole URL: "/" becomes "%2F". Encoding twice
// changes the result, since "%" itself becomes "%25".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // char may be signed; without this conversion a byte above 0x7F could give a negative index
    // into kHex. The UTF-8 bytes C3 A9 come out as "%C3%A9".
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

Result<OwnedClient> make_client() {
  auto created = detail::create_client();
  if (!created) return fail(std::move(created.error()).wrapped("Failed to create HTTP client: "));
  // The raw pointer gets its owner here, and ClientDelete later releases the backend's handle
  // together with the client.
  return OwnedClient(*created);
}

// Meant for a status the caller has already judged a failure: anything outside the permanent 4xx
// group is transient, so 404 is permanent, 503 is transient, and so would 200 be.
ErrorKind status_kind(long status) {
  // A timed-out or throttled request may pass later; other client errors
  // will not change by asking again.
  if (status >= 400 && status <= 499 && status != 408 && status != 429) {
    return ErrorKind::NetworkPermanent;
  }
  return ErrorKind::NetworkTransient;
}

// Names the kinds that end the attempts, so a kind added later is retried unless it is listed
// here. LocalIo and Other count as worth retrying.
bool worth_retrying(const Error& error) {
  return error.kind != ErrorKind::Cancelled && error.kind != ErrorKind::NetworkPermanent &&
         error.kind != ErrorKind::Refused;
}

std::string status_text(long status) {
  std::string_view reason;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    // Returns directly because no reason phrase was set: 599 gives "599 <unknown status code>",
    // while 404 leaves the switch and gives "404 Not Found".
    default: return fmt::format("{} <unknown status code>", status);
  }
  return fmt::format("{} {}", status, reason);
}

// An empty path goes back to the system store. The WinHTTP backend refuses https requests while a
// path is set, whereas the libcurl backend passes it on as CURLOPT_CAINFO.
void set_ca_file(std::string path) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = std::move(path);
}

void set_ca_file_for_tests(std::string path) { set_ca_file(std::move(path)); }

void set_limits_for_tests(Limits limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

void set_stall_limit_for_tests(std::chrono::seconds window) {
  std::lock_guard lock(g_limits_mutex);
  // Changes the window alone; the connect limit and min_bytes keep their values, unlike
  // set_limits_for_tests, which replaces the whole set.
  g_limits.window = window;
}

}  // namespace quarnel::http
