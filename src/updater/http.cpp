#include "updater/http.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "updater/settings.hpp"

namespace quarnel::updater {

namespace {

std::mutex g_ca_mutex;
std::string g_ca_bundle;

// A server that stops sending must not leave the banner downloading forever.
constexpr long kConnectTimeoutSeconds = 30;
std::atomic<long> g_stall_seconds{60};

std::string ca_bundle() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_bundle;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Response* response = nullptr;
  bool refused_status = false;
};

bool success(long status) { return status >= 200 && status <= 299; }

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (!t->request->on_chunk) {
    t->response->body.append(data, len);
    return len;
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) {
    // Nothing of an error page is reported as progress.
    t->refused_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> content_length;
  if (length >= 0) content_length = static_cast<std::uint64_t>(length);
  t->request->on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(data), len), content_length);
  return len;
}

}  // namespace

std::string user_agent() { return fmt::format("quarnel-updater/{}", build_version()); }

void set_stall_limit_for_tests(long seconds) { g_stall_seconds = seconds; }

void set_ca_bundle_for_tests(std::string path) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_bundle = std::move(path);
}

Result<Response> http_get(const Request& request) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("could not create an HTTP request");
  Response response;
  Transfer transfer{curl.get(), &request, &response};

  const std::string accept = fmt::format("Accept: {}", request.accept);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept.c_str()), curl_slist_free_all);
  const std::string agent = user_agent();
  const std::string ca = ca_bundle();

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, g_stall_seconds.load());
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (code != CURLE_OK && !transfer.refused_status) {
    return fail(fmt::format("error sending request for url ({}): {}", request.url,
                            error[0] ? error : curl_easy_strerror(code)));
  }
  return response;
}

}  // namespace quarnel::updater
