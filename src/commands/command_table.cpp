/*
 * Gathers each command group's entries into one table and pairs it with the event sinks and task
 * pool.
 */
#include "commands/command_table.hpp"

#include "commands/get_config.hpp"
#include "commands/download.hpp"
#include "commands/files.hpp"
#include "commands/game.hpp"

namespace quarnel {

std::vector<Command> command_table(Core& core) {
  std::vector<Command> table;
  auto add = [&table](std::vector<Command> commands) {
    for (auto& c : commands) table.push_back(std::move(c));
  };
  // handle_call runs the first entry whose name matches, so on a duplicate name the earlier group
  // wins.
  add(config::commands());
  add(download::commands(core));
  add(game::commands(core));
  add(files::commands());
  return table;
}

Bridge make_bridge(Core& core, EventSink sink, ChannelSink channel) {
  AppHandle app{std::move(sink), std::move(channel)};
  app.tasks = &core.tasks();
  // Services start empty; Application fills them in afterwards.
  return Bridge{std::move(app), command_table(core), {}};
}

}  // namespace quarnel
