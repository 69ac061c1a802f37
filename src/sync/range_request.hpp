#pragma once
// The headers of a ranged answer: the Content-Range every 206 is checked
// against, and the validator that ties held bytes to one version of the
// archive.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace quarnel::ranged {

struct ContentRange {
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
  std::uint64_t total = 0;
};

// "bytes A-B/TOTAL"; nothing for any other form (an unknown total "*"
// included).
std::optional<ContentRange> parse_content_range(std::string_view value);

// The answer's ETag, else its Last-Modified; empty when it has neither.
std::string validator_of(const http::Head& head);

}  // namespace quarnel::ranged
