#pragma once
// The extraction's name rule, for tools that must judge an archive the way
// the launcher installs it without writing a second rule.
#include <optional>
#include <string>
#include <string_view>

namespace quarnel {

// Where the launcher puts an entry named `name`, relative to the
// installation ("/"-separated, folded to its plain form; empty for the
// installation itself), or nothing when the launcher skips the name as
// unsafe.
std::optional<std::string> installed_entry_path(std::string_view name);

}  // namespace quarnel
