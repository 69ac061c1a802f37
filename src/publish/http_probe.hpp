#pragma once
// The few HTTP requests the bucket check makes, on the launcher's HTTP client.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace quarnel::publish {

struct HttpReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;                            // at most the requested limit
};

// `method` is "GET" or "HEAD". Redirects are followed. The body is cut off
// after `body_limit` bytes, which ends the transfer without an error.
[[nodiscard]] Result<HttpReply> http_probe(const std::string& url, std::string_view method,
                             const std::vector<std::string>& request_headers, std::size_t body_limit);

}  // namespace quarnel::publish
