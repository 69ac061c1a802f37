#include "updater/http.hpp"

#include <fmt/core.h>

#include <utility>

#include "net/http_client.hpp"
#include "updater/settings.hpp"

namespace quarnel::updater {

std::string user_agent() { return fmt::format("quarnel-updater/{}", build_version()); }

// The shared client holds the seams; these keep the updater's own names.
void set_stall_limit_for_tests(long seconds) {
  http::set_stall_limit_for_tests(std::chrono::seconds(seconds));
}

void set_ca_bundle_for_tests(std::string path) { http::set_ca_file_for_tests(std::move(path)); }

Result<Response> http_get(const Request& request) {
  // The updater makes one request per check or download, so each has a
  // client of its own rather than one kept for the process.
  auto client = QUARNEL_TRY(http::make_client());

  Response response;
  std::optional<std::uint64_t> content_length;
  bool refused_status = false;
  http::Request r;
  r.url = request.url;
  r.protocols = "https";  // releases are code: never over plain text, not even after a redirect
  r.headers = {fmt::format("Accept: {}", request.accept), fmt::format("User-Agent: {}", user_agent())};
  r.on_head = [&](const http::Head& head) -> Result<void> {
    response.status = head.status;
    content_length = head.content_length;
    return {};
  };
  r.on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (!request.on_chunk) {
      response.body.append(chunk);
      return {};
    }
    if (!http::is_success(response.status)) {
      // Nothing of an error page is reported as progress.
      refused_status = true;
      return fail("error status");
    }
    request.on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()),
                     content_length);
    return {};
  };

  auto sent = http::get(*client, r);
  if (!sent && !refused_status) {
    return fail(sent.error().error.wrapped(fmt::format("error sending request for url ({}): ", request.url)));
  }
  return response;
}

}  // namespace quarnel::updater
