#include "sync/name_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "sys/utf8.hpp"

namespace quarnel::sync {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (and the superscript digits Windows
// also reserves), whatever follows a dot and whatever the letter case.
bool is_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);  // "CON .txt" is CON too
  static constexpr std::array<std::string_view, 4> kFixed{"CON", "PRN", "AUX", "NUL"};
  if (std::any_of(kFixed.begin(), kFixed.end(), [&](auto name) { return iequals(stem, name); })) return true;
  if (stem.size() < 4 || !(iequals(stem.substr(0, 3), "COM") || iequals(stem.substr(0, 3), "LPT"))) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";  // ¹ ² ³
}

void encode(std::string& out, char32_t cp) {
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

char32_t lower(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;  // Latin-1
  // Latin Extended-A pairs each capital with the next code point, the
  // parity flipping in two stretches.
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp % 2 == 0 ? cp + 1 : cp;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return cp % 2 == 1 ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;  // Greek
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;                  // Cyrillic
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view component) {
  for (unsigned char c : component) {
    if (c < 0x20 || c == 0x7F) return "control character in name";
    if (std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return fmt::format("character '{}' is not allowed on Windows", static_cast<char>(c));
    }
  }
  if (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
    return "name ends with a dot or space, which Windows drops";
  }
  if (is_device_name(component)) return "reserved device name on Windows";
  return std::nullopt;
}

std::string fold_case(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t length = utf8_sequence_length(path, i);
    if (length == 0) {
      out += path[i++];  // not text: kept as it is, so it folds onto nothing else
      continue;
    }
    encode(out, lower(utf8_decode(path.substr(i, length))));
    i += length;
  }
  return out;
}

std::optional<std::string> name_refusal(std::string_view path, NameRules rules) {
  if (rules == NameRules::Posix) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    const std::string_view component = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (component.empty() || component == "." || component == "..") continue;
    if (auto why = windows_name_problem(component)) return fmt::format("'{}': {}", path, *why);
  }
  return std::nullopt;
}

std::optional<std::string> case_collision(std::span<const std::string> paths, NameRules rules) {
  if (rules == NameRules::Posix) return std::nullopt;
  // Folders count too: "Data/a" and "data/b" would share one folder whose
  // name matches only one of them.
  std::unordered_map<std::string, std::string_view> seen;
  for (const std::string& path : paths) {
    std::string_view whole = path;
    while (!whole.empty() && whole.back() == '/') whole.remove_suffix(1);
    for (std::size_t end = whole.find('/');; end = whole.find('/', end + 1)) {
      const std::string_view name = whole.substr(0, end);
      auto [it, inserted] = seen.emplace(fold_case(name), name);
      if (!inserted && it->second != name) {
        return fmt::format("'{}' and '{}' differ only in letter case", it->second, name);
      }
      if (end == std::string_view::npos) break;
    }
  }
  return std::nullopt;
}

}  // namespace quarnel::sync
