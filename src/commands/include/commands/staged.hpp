#pragma once
// STAGED_UPDATE: at most one update downloaded while the game was running,
// waiting to be installed. Memory only; it is forgotten when the launcher
// exits, while its archive stays in the temp directory.
#include <optional>

#include "sync/records.hpp"
#include "sys/runtime.hpp"

namespace quarnel::download {

struct StagedSlot {
  runtime::TryLock lock;  // held briefly; `start_game` only tries it
  std::optional<StagedUpdate> update;
};

// Created empty on first use, lives until the process exits.
StagedSlot& staged_update();

}  // namespace quarnel::download
