#include "names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace quarnel::publish {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

// Decodes one code point at `i` of valid UTF-8 and advances `i`.
std::uint32_t decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  std::uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + extra;
  return cp;
}

void encode(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t lower(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;           // Latin-1
  // Latin Extended-A pairs each capital with the next code point, the
  // parity flipping in two stretches.
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp % 2 == 0 ? cp + 1 : cp;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return cp % 2 == 1 ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;          // Greek
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;                          // Cyrillic
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return "control character in name";
    if (std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::string("character '") + static_cast<char>(c) + "' is not allowed on Windows";
    }
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return "name ends with a dot or space, which Windows drops";
  }
  // Reserved device names stay reserved with any extension ("con.txt").
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> kDevices{"CON", "PRN", "AUX", "NUL"};
  bool reserved = std::any_of(kDevices.begin(), kDevices.end(), [&](auto d) { return iequals(base, d); });
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9' &&
      (iequals(base.substr(0, 3), "COM") || iequals(base.substr(0, 3), "LPT"))) {
    reserved = true;
  }
  if (reserved) return "reserved device name on Windows";
  return std::nullopt;
}

std::string fold_case(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) encode(out, lower(decode(path, i)));
  return out;
}

bool link_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  // A drive prefix ("C:") makes the target absolute on Windows.
  if (target.size() >= 2 && target[1] == ':') return false;
  std::size_t depth = static_cast<std::size_t>(std::count(link_path.begin(), link_path.end(), '/'));
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace quarnel::publish
