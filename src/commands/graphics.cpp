#include "commands/graphics.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/dirs.hpp"

#include "sys/utf8.hpp"

namespace quarnel::game {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = utf8_sequence_length(s, 0);
    if (len == 0 || !is_unicode_space(utf8_decode(s.substr(0, len)))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t len = utf8_sequence_length(s, start);
    if (len == 0 || !is_unicode_space(utf8_decode(s.substr(start, len)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// An optional single sign, then one or more digits, nothing else, in range.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::int32_t parse_graphics_engine(std::string_view text) {
  constexpr std::string_view kPrefix = "graphicsEngine:";
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with(kPrefix)) continue;
    if (auto value = parse_i32(trim(line.substr(kPrefix.size())))) return *value;
  }
  return 0;
}

Outcome get_graphics_engine() {
  auto dir = QUARNEL_TRY(platform::otclient_config_dir());
  std::ifstream in(dir / "config.otml", std::ios::binary);
  if (!in) return Json(0);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad() || !is_valid_utf8(text)) return Json(0);
  return Json(parse_graphics_engine(text));
}

}  // namespace quarnel::game
