/*
 * Turns a store into JSON text and back, and works out where its file lives. Reading is forgiving
 * and falls back to an empty object, while writing reports each failure to the caller. Paths named
 * by the page pass through resolve_store_path before they are joined to the store directory.
 */
#include "store/store_file.hpp"

#include <fmt/core.h>

#include <fstream>
#include <sstream>

#include "sys/io.hpp"
#include "sys/os_error.hpp"

namespace quarnel::store {

std::string format_store(const Json& values) {
  if (!values.is_object() || values.empty()) return "{}";
  return values.dump(2);
}

Json read_store_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  Json parsed = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error yields a discarded value, which is not an object either.
  if (!parsed.is_object()) return Json::object();
  return parsed;
}

Result<void> write_store_file(const fs::path& file, const Json& values) {
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return os_failure(ec);
  }
  return sys::replace_file(file, format_store(values));
}

std::optional<fs::path> store_dir(config::Platform platform, const platform::Env& env,
                                  std::string_view identifier) {
  std::optional<fs::path> base;
  if (platform == config::Platform::Windows) {
    // The roaming application-data directory, unlike the client's local one.
    if (env.variable) {
      if (auto dir = env.variable("APPDATA"); dir && !dir->empty()) base = fs::path(*dir);
    }
  } else {
    base = platform::local_data_dir(platform, env);
  }
  if (!base) return std::nullopt;
  return *base / std::string(identifier);
}

Result<fs::path> resolve_store_path(const fs::path& dir, std::string_view path) {
  fs::path relative(path);
  if (path.empty() || relative.is_absolute() || relative.has_root_name()) {
    return fail(fmt::format("invalid store path {}", path));
  }
  // Each ".." is refused, even one that would stay inside: "a/../b.json" fails, "a/b.json" passes.
  for (const auto& part : relative) {
    if (part == "..") return fail(fmt::format("invalid store path {}", path));
  }
  return dir / relative;
}

}  // namespace quarnel::store
