#pragma once
// Entry names and link targets as path components below the destination.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::extract {

using Components = std::vector<std::string>;

// The longest link target an archive may carry, and the longest one read
// back from disk.
inline constexpr std::size_t kMaxLinkTarget = 64 * 1024;

// Appends the non-empty '/'-separated parts of `text` to `out`.
void split_into(std::string_view text, Components& out);

// The safe name as normalised components (".", empty parts and "a/.." pairs
// folded away), or nothing when the name is unsafe: NUL, a root, a drive
// prefix, or a climb above the start.
[[nodiscard]] std::optional<Components> safe_components(std::string_view name);

// The first `count` components joined with '/'.
std::string join(const Components& c, std::size_t count);

}  // namespace quarnel::extract
