/*
 * Reads two things from an answer's headers: the byte range it says it carries, and the text that
 * identifies the version it came from. A malformed or inconsistent range gives nothing.
 */
#include "range_request.hpp"

#include <charconv>

namespace quarnel::ranged {

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits: "12x" is refused, not read as 12.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  auto dash = value.find('-');
  auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange r;
  if (!parse_number(value.substr(0, dash), r.first) || !parse_number(value.substr(dash + 1, slash - dash - 1), r.last) ||
      !parse_number(value.substr(slash + 1), r.total)) {
    return std::nullopt;
  }
  // last is inclusive, so with a total of 200 the highest one accepted is 199.
  if (r.first > r.last || r.last >= r.total) return std::nullopt;
  return r;
}

std::string validator_of(const http::Head& head) {
  if (auto it = head.headers.find("etag"); it != head.headers.end() && !it->second.empty()) return it->second;
  if (auto it = head.headers.find("last-modified"); it != head.headers.end()) return it->second;
  return {};
}

}  // namespace quarnel::ranged
