#pragma once
// Entry names and link targets as path components below the destination.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::extract {

using Components = std::vector<std::string>;

// Appends the non-empty '/'-separated parts of `text` to `out`.
void split_into(std::string_view text, Components& out);

// The safe name as normalised components (".", empty parts and "a/.." pairs
// folded away), or nothing when the name is unsafe: NUL, a root, a drive
// prefix, or a climb above the start.
std::optional<Components> safe_components(std::string_view name);

// The first `count` components joined with '/'.
std::string join(const Components& c, std::size_t count);

}  // namespace quarnel::extract
