#include "commands/command_table.hpp"

#include "commands/get_config.hpp"
#include "commands/download.hpp"
#include "commands/files.hpp"
#include "commands/game.hpp"

namespace quarnel {

std::vector<Command> command_table() {
  std::vector<Command> table;
  auto add = [&table](std::vector<Command> commands) {
    for (auto& c : commands) table.push_back(std::move(c));
  };
  add(config::commands());
  add(download::commands());
  add(game::commands());
  add(files::commands());
  return table;
}

Bridge make_bridge(EventSink sink, ChannelSink channel) {
  return Bridge{AppHandle{std::move(sink), std::move(channel)}, command_table(), {}};
}

}  // namespace quarnel
