#pragma once
#include <string_view>

namespace quarnel {

// Start-up failures and broken configuration invariants end the process with
// a fixed report on standard error and status 101.
inline constexpr int kFatalExitStatus = 101;
[[noreturn]] void fatal(std::string_view report);

}  // namespace quarnel
