#pragma once
// The self-updater's HTTPS requests, on the launcher's HTTP client. TLS peers
// are always verified; only the tests may point the verifier at their own
// certificate authority (see set_ca_bundle_for_tests).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace quarnel::updater {

struct Response {
  long status = 0;
  std::string body;  // empty when streamed through on_chunk
};

struct Request {
  std::string url;
  std::string accept;
  // Called with each chunk of a 2xx body together with the Content-Length
  // (nullopt when the response has none). When set, the body is not kept.
  // Bodies of other statuses are not delivered.
  std::function<void(std::span<const std::uint8_t> chunk,
                     std::optional<std::uint64_t> content_length)>
      on_chunk;
};

// A GET with only Accept and User-Agent set; https only, redirects followed
// (https only). Transport failures are the library's text. A connection that
// takes over 30 s to open, or a body that delivers nothing for 60 s, fails.
[[nodiscard]] Result<Response> http_get(const Request& request);

std::string user_agent();

// Test seam: trust this PEM bundle instead of the system's. Empty restores
// the system store.
void set_ca_bundle_for_tests(std::string path);

// Test seam: the seconds without a byte after which a transfer fails.
void set_stall_limit_for_tests(long seconds);

}  // namespace quarnel::updater
