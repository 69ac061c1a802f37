/*
 * Works out per-user directories from the values an Env supplies, and reads the content-delivery
 * address from the configuration. The inner lookups return nothing when a variable or home
 * directory is missing, and the Result functions turn that into an error text. The overloads
 * without parameters plug in the build's platform and the real system, so the path rules
 * themselves stay in the overloads that take both.
 */
#include "platform/dirs.hpp"

#include <vector>

namespace quarnel::platform {

namespace {

std::optional<std::string> non_empty_variable(const Env& env, const char* name) {
  // Calling an empty std::function throws, so an Env without this member reads as having no
  // variables.
  if (!env.variable) return std::nullopt;
  auto value = env.variable(name);
  // An empty value counts as unset; joined with ".local" it would give a path relative to the
  // working directory.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<fs::path> home_dir(const Env& env) {
  if (auto home = non_empty_variable(env, "HOME")) return fs::path(*home);
  if (env.user_database_home) {
    // The user database is asked only after HOME failed.
    if (auto home = env.user_database_home(); home && !home->empty()) return fs::path(*home);
  }
  return std::nullopt;
}

std::optional<fs::path> local_data_dir(Platform platform, const Env& env) {
  switch (platform) {
    case Platform::Macos: {
      auto home = home_dir(env);
      if (!home) return std::nullopt;
      return *home / "Library" / "Application Support";
    }
    case Platform::Windows: {
      auto dir = non_empty_variable(env, "LOCALAPPDATA");
      if (!dir) return std::nullopt;
      return fs::path(*dir);
    }
    case Platform::Linux: {
      // A relative XDG_DATA_HOME is invalid and must be ignored.
      if (auto dir = non_empty_variable(env, "XDG_DATA_HOME"); dir && fs::path(*dir).is_absolute()) {
        return fs::path(*dir);
      }
      auto home = home_dir(env);
      if (!home) return std::nullopt;
      return *home / ".local" / "share";
    }
  }
  return std::nullopt;
}

Result<fs::path> client_install_dir(Platform platform, const Env& env) {
  auto base = local_data_dir(platform, env);
  if (!base) return fail("Failed to resolve local data directory");
  return *base / "Quarnel" / "quarn";
}

Result<fs::path> client_install_dir() {
  return client_install_dir(config::kBuildPlatform, system_env());
}

Result<fs::path> otclient_config_dir(Platform platform, const Env& env) {
  std::optional<fs::path> base;
  switch (platform) {
    case Platform::Macos:
      if (auto home = home_dir(env)) base = *home / "Library" / "Application Support";
      break;
    case Platform::Windows:
      // The game keeps its settings in the roaming profile.
      if (auto dir = non_empty_variable(env, "APPDATA")) base = fs::path(*dir);
      break;
    case Platform::Linux:
      // Linux shares the data directory with the installation: XDG_DATA_HOME=/data gives
      // /data/otclient here and /data/Quarnel/quarn there.
      base = local_data_dir(platform, env);
      break;
  }
  if (!base) return fail("Failed to resolve home directory");
  return *base / "otclient";
}

Result<fs::path> otclient_config_dir() {
  return otclient_config_dir(config::kBuildPlatform, system_env());
}

Result<std::string> get_cdn_url() {
  auto value = config::get_platform_value("S3_CDN_URL");
  // A missing key, a platform without its member and a non-string value all end in this one error.
  if (!value || !value->is_string()) return fail("S3_CDN_URL not configured for this platform");
  return value->get<std::string>();
}

}  // namespace quarnel::platform
