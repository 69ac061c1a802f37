#pragma once
// Rules for names a published tree may hold: every player's system must be
// able to create them, and two of them must never land on the same file.
#include <optional>
#include <string>
#include <string_view>

#include "sys/utf8.hpp"

namespace quarnel::publish {


// Why Windows cannot hold `component` (one path component), or nothing.
std::optional<std::string> windows_name_problem(std::string_view component);

// The form under which case-insensitive file systems (Windows, macOS by
// default) see a path: ASCII and the common Latin, Greek and Cyrillic
// letters lowered.
std::string fold_case(std::string_view utf8_path);

// Whether a link at `link_path` (relative, "/"-separated) pointing at
// `target` stays inside the tree when the target is resolved from the
// link's directory without following other links. Absolute targets never do.
bool link_stays_inside(std::string_view link_path, std::string_view target);

}  // namespace quarnel::publish
