#include "commands/staged.hpp"

namespace quarnel::download {

StagedSlot& staged_update() {
  // Leaked on purpose: detached tasks may still use it while the process exits.
  static auto* slot = new StagedSlot;
  return *slot;
}

}  // namespace quarnel::download
