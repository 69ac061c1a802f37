#pragma once

namespace quarnel {

// Builds the application and runs its event loop; the process ends from
// inside the loop.
[[noreturn]] void run();

}  // namespace quarnel
