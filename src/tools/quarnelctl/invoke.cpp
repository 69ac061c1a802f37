// quarnelctl invoke NAME [ARGS_JSON]: one call through the same bridge the
// window uses. Events are printed as JSON lines while the call runs, then one
// last line with the outcome.
#include <fmt/core.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "commands/command_table.hpp"
#include "tools/quarnelctl/cli.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace quarnel::ctl {

namespace {

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int invoke(Args args) {
  CLI::App app{"Calls one command through the bridge the window uses, as the main window.", "quarnelctl invoke"};
  style(app);
  std::string name;
  std::optional<std::string> json_text;
  app.add_option("NAME", name, "the command, e.g. get_config")->required();
  app.add_option("ARGS_JSON", json_text, "its arguments as a JSON object (default {})");
  if (auto stop = parse(app, args)) return *stop;
  Json call_args = Json::object();
  if (json_text) {
    call_args = Json::parse(*json_text, nullptr, false);
    if (call_args.is_discarded()) {
      std::fprintf(stderr, "quarnelctl: ARGS_JSON is not valid JSON\n");
      return 2;
    }
  }

  // Declared first, so the bridge's tasks have ended before it goes.
  Core core;
  Bridge bridge = make_bridge(core, [](const std::string& event, const std::string& payload) {
    print_line(fmt::format("{{\"event\":{},\"payload\":{}}}", Json(event).dump(), payload));
  });

  std::mutex mutex;
  std::condition_variable done;
  std::optional<Answer> answer;
  handle_call(bridge, Caller{"main", true}, name, std::move(call_args),
              [&](Answer a) {
                std::lock_guard lock(mutex);
                answer = std::move(a);
                done.notify_one();
              });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return answer.has_value(); });

  if (*answer) {
    print_line(fmt::format("{{\"ok\":{}}}", **answer));
    return 0;
  }
  print_line(fmt::format("{{\"error\":{}}}", Json(answer->error().text).dump(-1, ' ', false, Json::error_handler_t::replace)));
  return 1;
}

}  // namespace quarnel::ctl
