/*
 * Turns archive entry names into component lists that stay below a destination, working on text
 * alone without looking at the disk. Extraction and installed_entry_path share safe_components, so
 * both derive the same path for an entry; an unsafe name yields no result rather than a repaired
 * one.
 */
#include "extract_paths.hpp"

#include "sync/entry_names.hpp"
#include "sync/name_rules.hpp"

#include <utility>

namespace quarnel::extract {

namespace {

bool is_drive_prefix(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' &&
         ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

}  // namespace

void split_into(std::string_view text, Components& out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    // Empty parts are dropped, so "a//b/" gives a and b.
    if (slash > start) out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

std::optional<Components> safe_components(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  Components raw;
  split_into(name, raw);
  if (!raw.empty() && is_drive_prefix(raw.front())) return std::nullopt;
  Components out;
  for (auto& c : raw) {
    if (c == ".") continue;
    if (c == "..") {
      // Folding "a/../b" leaves b, while "a/../../b" finds nothing left to pop and is refused.
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    // On Windows a name the file system would read as another (a device, a
    // stream, a second separator) is as unsafe as a climb.
    if constexpr (sync::kBuildNameRules == sync::NameRules::Windows) {
      if (sync::windows_name_problem(c)) return std::nullopt;
    }
    out.push_back(std::move(c));
  }
  // May be empty without being unsafe, as for "." or "a/..", so callers must tell an empty list
  // from no result.
  return out;
}

std::string join(const Components& c, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += '/';
    s += c[i];
  }
  return s;
}

}  // namespace quarnel::extract

namespace quarnel {

std::optional<std::string> installed_entry_path(std::string_view name) {
  auto comps = extract::safe_components(name);
  if (!comps) return std::nullopt;
  return extract::join(*comps, comps->size());
}

}  // namespace quarnel
