#include "updater/service.hpp"
#include "sys/proc.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "commands/args.hpp"
#include "sys/os_error.hpp"
#include "sys/runtime.hpp"

namespace quarnel::updater {

namespace {

struct HandleState {
  Update update;
  std::optional<std::vector<std::uint8_t>> verified;  // set by "download"
};

// The handles the page holds, by resource id. A run makes only a few.
struct Handles {
  std::mutex mutex;
  std::int64_t next = 1;
  std::map<std::int64_t, std::shared_ptr<HandleState>> by_rid;
};

struct Context {
  ServiceConfig config;
  Handles handles;
};

std::int64_t store(Context& ctx, Update update) {
  std::lock_guard lock(ctx.handles.mutex);
  std::int64_t rid = ctx.handles.next++;
  ctx.handles.by_rid.emplace(rid, std::make_shared<HandleState>(HandleState{std::move(update), {}}));
  return rid;
}

Result<std::shared_ptr<HandleState>> find(Context& ctx, const Json& args, std::string_view op) {
  auto rid = QUARNEL_TRY(decode_arg<std::int32_t>(CallArgs{args}, fmt::format("updater.{}", op), "rid"));
  std::lock_guard lock(ctx.handles.mutex);
  auto it = ctx.handles.by_rid.find(rid);
  if (it == ctx.handles.by_rid.end()) return fail(fmt::format("Unknown update handle {}", rid));
  return it->second;
}

Result<ProgressSink> channel_sink(const AppHandle& app, const Json& args, std::string_view op) {
  auto channel = QUARNEL_TRY(decode_arg<std::int32_t>(CallArgs{args}, fmt::format("updater.{}", op), "channel"));
  return ProgressSink([sink = app.channel, id = channel](const OrderedJson& message) {
    if (sink) sink(id, message.dump());
  });
}

Result<InstallOptions> install_options(const Context& ctx) {
  if (!ctx.config.install_options) return fail("No installation to update");
  return ctx.config.install_options();
}

Outcome run(Context& ctx, const AppHandle& app, std::string_view op, const Json& args) {
  const Settings& settings = ctx.config.settings;
  if (op == "check") {
    auto found = QUARNEL_TRY(check(settings, ctx.config.log));
    if (!found) return Json(nullptr);
    std::int64_t rid = store(ctx, *found);
    return handle_json(rid, *found);
  }
  if (op == "download_and_install" || op == "download") {
    auto state = QUARNEL_TRY(find(ctx, args, op));
    auto progress = QUARNEL_TRY(channel_sink(app, args, op));
    auto bytes = QUARNEL_TRY(download_verified(state->update, settings.pubkey, progress));
    if (op == "download") {
      std::lock_guard lock(ctx.handles.mutex);
      state->verified = std::move(bytes);
      return Json(nullptr);
    }
    auto options = QUARNEL_TRY(install_options(ctx));
    QUARNEL_TRY(install_archive(bytes, options));
    return Json(nullptr);
  }
  if (op == "install") {
    auto state = QUARNEL_TRY(find(ctx, args, op));
    std::optional<std::vector<std::uint8_t>> bytes;
    {
      std::lock_guard lock(ctx.handles.mutex);
      bytes = state->verified;
    }
    if (!bytes) return fail("The update has not been downloaded yet");
    auto options = QUARNEL_TRY(install_options(ctx));
    QUARNEL_TRY(install_archive(*bytes, options));
    return Json(nullptr);
  }
  return fail(fmt::format("Command updater.{} not found", op));
}

}  // namespace

Service service(ServiceConfig config) {
  auto ctx = std::make_shared<Context>();
  ctx->config = std::move(config);
  return Service{"updater", [ctx](const AppHandle& app, std::string_view operation,
                                  const Json& args, Responder respond) {
                   spawn_answering(app, [ctx, app, op = std::string(operation), args] {
                     return run(*ctx, app, op, args);
                   }, std::move(respond));
                 }};
}

Service service() {
  // Read now, while the path still names the running file.
  (void)running_executable();
  return service(ServiceConfig{build_settings(),
                               [] { return running_install_options(config::kBuildPlatform); },
                               {}});
}

Result<void> restart(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(executable.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(owned[0].c_str(), argv.data());
  return fail(os_error(errno, OsText::Bare).wrapped(fmt::format("Failed to restart {}: ", executable.string())));
}

Result<void> restart() {
  auto exe = QUARNEL_TRY(running_executable());
  std::vector<std::string> args = sys::self_arguments();
  if (!args.empty()) args.erase(args.begin());  // argv[0] becomes the executable's path
  return restart(exe, args);
}

}  // namespace quarnel::updater
