#pragma once
// STAGED_UPDATE: at most one update downloaded while the game was running,
// waiting to be installed. Memory only (the slot lives in the commands'
// Core); it is forgotten when the launcher exits, while its archive stays in
// the temp directory.
#include <optional>

#include "sync/records.hpp"
#include "sys/runtime.hpp"

namespace quarnel::download {

struct StagedSlot {
  runtime::TryLock lock;  // held briefly; `start_game` only tries it
  std::optional<StagedUpdate> update;
};

}  // namespace quarnel::download
