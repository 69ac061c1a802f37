#pragma once
// The application context: identity, the one window's definition, the asset
// table and the page's permission set, built once before the window exists.
#include <functional>
#include <span>
#include <string>

#include "commands/permissions.hpp"
#include "sys/result.hpp"
#include "shell/assets.hpp"

namespace quarnel::shell {

struct WindowDefinition {
  std::string label;
  std::string title;
  std::string content = "index.html";
  int width = 960;
  int height = 680;
  bool centred = true;
  bool resizable = false;
  bool decorated = false;
  bool transparent = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowDefinition window;
  std::span<const Asset> assets;
  std::span<const ServicePermissions> permissions;
};

// Fails when the asset table has no "/index.html".
Result<AppContext> build_context(std::span<const Asset> assets);

// Runs `job` on a thread of its own with an 8 MiB stack and waits for it.
// Fails with "unable to create thread with 8MiB stack".
Result<void> run_on_startup_thread(const std::function<void()>& job);

}  // namespace quarnel::shell
