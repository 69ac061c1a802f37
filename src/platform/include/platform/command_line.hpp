#pragma once
// The one command-line string CreateProcessW takes, built from a program and
// its arguments so that the started program's C runtime (CommandLineToArgvW
// rules) splits it back into exactly those arguments. Pure, so it is tested
// on every system.
#include <span>
#include <string>
#include <string_view>

namespace quarnel::game {

// One argument as it must appear: unchanged when it has no space, tab,
// newline or quote and is not empty; otherwise in double quotes, with each
// quote escaped and the backslashes before a quote (or before the closing
// quote) doubled.
std::string quote_windows_argument(std::string_view argument);

// The program path quoted (it is split by simpler rules: up to the next
// quote, no escapes), then each argument, separated by spaces.
std::string windows_command_line(std::string_view program, std::span<const std::string> arguments);

}  // namespace quarnel::game
