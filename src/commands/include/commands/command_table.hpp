#pragma once
#include <vector>

#include "commands/bridge.hpp"

namespace quarnel {

// The application commands the page may call, each registered by the module
// that implements it.
std::vector<Command> command_table();

// The bridge every front end uses: the command table and the given sink;
// platform services are added by the front end that has them.
Bridge make_bridge(EventSink sink, ChannelSink channel = {});

}  // namespace quarnel
