#pragma once
#include <vector>

#include "commands/bridge.hpp"
#include "commands/core.hpp"

namespace quarnel {

// The application commands the page may call, each registered by the module
// that implements it.
std::vector<Command> command_table(Core& core);

// The bridge every front end uses: the command table on `core` and the given
// sink; platform services are added by the front end that has them. `core`
// must outlive the bridge.
Bridge make_bridge(Core& core, EventSink sink, ChannelSink channel = {});

}  // namespace quarnel
