/*
 * Turns the configuration text compiled into the program into one shared document and answers key
 * lookups from it. init_config must run once before the first get_platform_value. After that the
 * document is never modified, so lookups read it through an atomic pointer without taking the
 * lock. Each lookup goes through resolve, which picks the build platform's member where a value is
 * split by platform.
 */
#include "platform/config.hpp"

#include <fmt/core.h>

#include <atomic>
#include <mutex>

#include "sys/fatal.hpp"

namespace quarnel::config {

std::string_view platform_key(Platform platform) {
  switch (platform) {
    case Platform::Windows:
      return "windows";
    case Platform::Linux:
      return "linux";
    case Platform::Macos:
      return "macos";
  }
  // Reached only by a value outside the enumerators.
  return "linux";
}

Result<Json> parse_document(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Invalid launcher-config.json: {}", e.what()));
  }
}

std::optional<Json> resolve(const Json& document, std::string_view key, Platform platform) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(std::string(key));
  if (it == document.end()) return std::nullopt;
  const Json& value = *it;
  if (value.is_object() && (value.contains("windows") || value.contains("linux") ||
                            value.contains("macos"))) {
    auto member = value.find(std::string(platform_key(platform)));
    // A split value without this platform's member counts as missing: {"windows": "a"} gives
    // nothing on Linux, not "a".
    if (member == value.end()) return std::nullopt;
    return *member;
  }
  return value;
}

namespace {

// CONFIG: filled once at start-up, read-only afterwards, never destroyed
// (worker threads may still read it while the process exits).
std::atomic<const Json*> g_config{nullptr};
std::mutex g_init_mutex;

}  // namespace

void init_config() {
  // Makes the check and the store one step, so two racing callers cannot both fill the pointer.
  std::lock_guard lock(g_init_mutex);
  if (g_config.load() != nullptr) fatal("Config already initialized");
  auto parsed = parse_document(embedded_document());
  if (!parsed) fatal(parsed.error().text);
  g_config.store(new Json(std::move(*parsed)));
}

std::optional<Json> get_platform_value(std::string_view key) {
  const Json* config = g_config.load();
  if (config == nullptr) fatal("Config not initialized");
  return resolve(*config, key, kBuildPlatform);
}

}  // namespace quarnel::config
