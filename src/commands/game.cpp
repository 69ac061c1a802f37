#include "commands/game.hpp"

#include <fmt/core.h>

#include <cstdio>

#include "commands/graphics.hpp"
#include "game_system.hpp"
#include "platform/launch.hpp"
#include "platform/dirs.hpp"

namespace quarnel::game {

namespace fs = std::filesystem;

namespace {

void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

Outcome open_bundle(const fs::path& bundle) {
  const std::string path = bundle.string();
  (void)run_and_wait("xattr", {"-dr", "com.apple.quarantine", path});
  auto signed_ = run_and_wait("codesign", {"--force", "--deep", "--sign", "-", path});
  if (!signed_) {
    warn(fmt::format("warning: failed to run codesign for {}: {}", path, signed_.error()));
  } else if (!exited_cleanly(*signed_)) {
    warn(fmt::format("warning: ad-hoc codesign exited with {} for {}", describe_wait_status(*signed_), path));
  }
  if (auto started = start_detached("open", {path}, std::nullopt); !started) {
    return fail(std::move(started.error()).wrapped("Failed to launch game: "));
  }
  return Json(nullptr);
}

}  // namespace

Outcome launch_client(std::string_view client_name, config::Platform platform,
                      const std::optional<Json>& clients, const Result<fs::path>& install_dir) {
  if (!clients) return fail("CLIENTS not configured for this platform");
  if (!clients->is_object()) return fail("CLIENTS config is not an object");
  auto entry = clients->find(std::string(client_name));
  if (entry == clients->end() || !entry->is_string()) {
    return fail(fmt::format("Client '{}' not found in config", client_name));
  }
  if (!install_dir) return fail(install_dir.error());
  const fs::path client_path = *install_dir / entry->get<std::string>();

  std::error_code ec;
  if (!fs::exists(client_path, ec)) {
    return fail(fmt::format("Client executable not found: {}", client_path.string()));
  }
  if (platform != config::Platform::Windows) ensure_executable(client_path);
  if (client_path.extension() == ".app") return open_bundle(client_path);

  // Absolute, since the child changes into the installation directory first.
  fs::path program = fs::absolute(client_path, ec);
  if (ec) program = client_path;
  fs::path working_dir = fs::absolute(*install_dir, ec);
  if (ec) working_dir = *install_dir;
  if (auto started = start_detached(program.string(), {}, working_dir); !started) {
    return fail(std::move(started.error()).wrapped("Failed to launch game: "));
  }
  return Json(nullptr);
}

Outcome start_game(download::StagedSlot& slot, std::string_view client_name) {
  if (slot.lock.try_lock()) {
    bool pending = slot.update.has_value();
    slot.lock.unlock();
    if (pending) return fail(std::string(kPendingUpdate));
  }
  return launch_client(client_name, config::kBuildPlatform, config::get_platform_value("CLIENTS"),
                       platform::client_install_dir());
}

std::vector<Command> commands(Core& core) {
  return {
      Command{"start_game", Execution::Task,
              [&core](const AppHandle&, const CallArgs& args) -> Outcome {
                auto name = QUARNEL_TRY(decode_arg<std::string>(args, "start_game", "clientName"));
                return start_game(core.staged(), name);
              }},
      Command{"get_graphics_engine", Execution::Task,
              [](const AppHandle&, const CallArgs&) { return get_graphics_engine(); }},
  };
}

}  // namespace quarnel::game
