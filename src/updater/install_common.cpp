#include "install_common.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/core.h>

#include "sys/io.hpp"

namespace quarnel::updater::detail {

std::optional<std::vector<std::string>> components(std::string_view name,
                                                   std::string_view separators) {
  if (!name.empty() && separators.find(name.front()) != std::string_view::npos) return std::nullopt;
  const bool windows = separators.find('\\') != std::string_view::npos;
  if (windows && name.size() >= 2 && name[1] == ':') return std::nullopt;  // "C:..."
  std::vector<std::string> out;
  while (!name.empty()) {
    auto slash = name.find_first_of(separators);
    std::string_view part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

bool is_system_dir(const fs::path& dir) {
  static constexpr std::array kDirs = {"/",         "/bin",      "/sbin",           "/usr",
                                       "/usr/bin",  "/usr/sbin", "/usr/local",      "/usr/local/bin",
                                       "/usr/games", "/opt",     "/usr/local/games", "/etc",
                                       "/lib",      "/usr/lib"};
  const std::string text = dir.lexically_normal().string();
  for (const char* d : kDirs) {
    if (text == d || text == std::string(d) + "/") return true;
  }
#ifdef _WIN32
  // On any drive, in any letter case.
  static constexpr std::array kWindowsDirs = {"\\windows", "\\windows\\system32", "\\program files",
                                              "\\program files (x86)", "\\programdata", "\\users"};
  std::string rest = dir.lexically_normal().relative_path().string();
  if (!rest.empty() && (rest.back() == '\\' || rest.back() == '/')) rest.pop_back();
  rest.insert(rest.begin(), '\\');
  std::transform(rest.begin(), rest.end(), rest.begin(),
                 [](unsigned char c) { return c == '/' ? '\\' : static_cast<char>(std::tolower(c)); });
  for (const char* d : kWindowsDirs) {
    if (rest == d) return true;
  }
#endif
  return false;
}

Result<fs::path> place_to_replace(const fs::path& configured) {
  std::error_code ec;
  fs::path root = fs::absolute(configured, ec).lexically_normal();
  if (!ec && !root.has_filename()) root = root.parent_path();
  if (ec || root.parent_path() == root || !fs::is_directory(root, ec)) {
    return fail("Failed to determine updater package extract path.");
  }
  if (is_system_dir(root)) {
    // UTF-8 with '/' whatever the system, as the other failure texts.
    const auto text = root.generic_u8string();
    return fail(fmt::format("Refusing to replace the system directory {}", std::string(text.begin(), text.end())));
  }
  return root;
}

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  if (auto renamed = sys::rename_path(from, to); !renamed) {
    return {renamed.error().os_errno, std::system_category()};
  }
  return {};
}

}  // namespace quarnel::updater::detail
