#pragma once
// Where things are: the client installation, the game's own settings
// directory and the content-delivery base address. Pure path arithmetic:
// nothing here creates or checks a directory.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/config.hpp"
#include "sys/result.hpp"

namespace quarnel::platform {

using config::Platform;
namespace fs = std::filesystem;

// What the location helpers read from the system, so every platform's
// answer can be tested anywhere.
struct Env {
  std::function<std::optional<std::string>(const char* name)> variable;
  std::function<std::optional<std::string>()> user_database_home;
};

Env system_env();

// HOME when set and not empty, else the user database's home directory.
std::optional<fs::path> home_dir(const Env& env);

// The per-user local application-data directory: macOS "~/Library/Application
// Support", Linux $XDG_DATA_HOME (absolute) or "~/.local/share", Windows
// %LOCALAPPDATA%.
std::optional<fs::path> local_data_dir(Platform platform, const Env& env);

[[nodiscard]] Result<fs::path> client_install_dir(Platform platform, const Env& env);
[[nodiscard]] Result<fs::path> client_install_dir();

[[nodiscard]] Result<fs::path> otclient_config_dir(Platform platform, const Env& env);
[[nodiscard]] Result<fs::path> otclient_config_dir();

[[nodiscard]] Result<std::string> get_cdn_url();

}  // namespace quarnel::platform
