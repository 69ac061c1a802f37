#include "sync/name_rules.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

namespace quarnel::sync {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (and the superscript digits Windows
// also reserves), whatever follows a dot and whatever the letter case.
bool is_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);  // "CON .txt" is CON too
  const std::string upper = ascii_upper(stem);
  static constexpr std::array<std::string_view, 4> kFixed{"CON", "PRN", "AUX", "NUL"};
  for (auto name : kFixed) {
    if (upper == name) return true;
  }
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    const std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    if (digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3") return true;  // ¹ ² ³
  }
  return false;
}

std::optional<std::string> windows_component_refusal(std::string_view component) {
  for (char c : component) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) return "holds a control character, which Windows does not allow in names";
    switch (c) {
      case ':':
        return "holds ':', which Windows reads as a stream name";
      case '\\':
        return "holds '\\', which Windows reads as a folder separator";
      case '<': case '>': case '"': case '|': case '?': case '*':
        return fmt::format("holds '{}', which Windows does not allow in names", c);
      default:
        break;
    }
  }
  if (component.back() == '.' || component.back() == ' ') {
    return "ends in a dot or a space, which Windows drops from names";
  }
  if (is_device_name(component)) {
    return fmt::format("'{}' is a reserved device name on Windows", component);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> name_refusal(std::string_view path, NameRules rules) {
  if (rules == NameRules::Posix) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    const std::string_view component = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (component.empty() || component == "." || component == "..") continue;
    if (auto why = windows_component_refusal(component)) {
      return fmt::format("'{}': {}", path, *why);
    }
  }
  return std::nullopt;
}

std::optional<std::string> case_collision(std::span<const std::string> paths, NameRules rules) {
  if (rules == NameRules::Posix) return std::nullopt;
  // NTFS folds case with its own upper-case table; ASCII folding catches the
  // collisions releases really have (Readme.txt / README.txt) and never
  // refuses two names NTFS keeps apart. Folders count too: "Data/a" and
  // "data/b" would share one folder whose name matches only one of them.
  std::unordered_map<std::string, std::string_view> seen;
  for (const std::string& path : paths) {
    std::string_view whole = path;
    while (!whole.empty() && whole.back() == '/') whole.remove_suffix(1);
    for (std::size_t end = whole.find('/');; end = whole.find('/', end + 1)) {
      const std::string_view name = whole.substr(0, end);
      auto [it, inserted] = seen.emplace(ascii_upper(name), name);
      if (!inserted && it->second != name) {
        return fmt::format("'{}' and '{}' differ only in letter case", it->second, name);
      }
      if (end == std::string_view::npos) break;
    }
  }
  return std::nullopt;
}

}  // namespace quarnel::sync
