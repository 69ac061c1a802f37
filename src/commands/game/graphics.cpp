#include "commands/game/graphics.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

#include "commands/platform/dirs.hpp"

namespace quarnel::game {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

char32_t decode(std::string_view seq) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(seq[k])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = utf8_length(s, 0);
    if (len == 0 || !is_unicode_space(decode(s.substr(0, len)))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t len = utf8_length(s, start);
    if (len == 0 || !is_unicode_space(decode(s.substr(start, len)))) break;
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
  auto dir = platform::otclient_config_dir();
  if (!dir) return fail(dir.error());
  std::ifstream in(*dir / "config.otml", std::ios::binary);
  if (!in) return Json(0);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad() || !valid_utf8(text)) return Json(0);
  return Json(parse_graphics_engine(text));
}

}  // namespace quarnel::game
