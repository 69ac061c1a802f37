#pragma once
// Rules for names a published tree may hold: every player's system must be
// able to create them (sync/name_rules.hpp, the launcher's own rules), and
// two of them must never land on the same file.
#include <optional>
#include <string>
#include <string_view>

#include "sync/name_rules.hpp"
#include "sys/utf8.hpp"

namespace quarnel::publish {

// Whether a link at `link_path` (relative, "/"-separated) pointing at
// `target` stays inside the tree when the target is resolved from the
// link's directory without following other links. Absolute targets never do.
bool link_stays_inside(std::string_view link_path, std::string_view target);

}  // namespace quarnel::publish
