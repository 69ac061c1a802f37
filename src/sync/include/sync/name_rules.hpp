#pragma once
// What names a release may hold on the file system it is installed to. A
// name Windows would silently change (a trailing dot or space), read as
// something else (a device, an alternate data stream, a second separator) or
// fold onto another file (letter case) is refused there before anything is
// written, so an install never lands on a different file than the release
// meant. Pure functions, tested on every system.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarnel::sync {

enum class NameRules { Posix, Windows };

#ifdef _WIN32
inline constexpr NameRules kBuildNameRules = NameRules::Windows;
#else
inline constexpr NameRules kBuildNameRules = NameRules::Posix;
#endif

// Why Windows cannot hold `component` (one path component), e.g. "reserved
// device name on Windows"; nothing when it can.
std::optional<std::string> windows_name_problem(std::string_view component);

// The form under which case-insensitive file systems (Windows, macOS by
// default) see a path: ASCII and the common Latin, Greek and Cyrillic
// letters lowered, as NTFS's own table does; bytes that are not UTF-8 stay
// as they are.
std::string fold_case(std::string_view path);

// Why `path` (a release's relative path, '/'-separated) cannot be a file
// under `rules`, e.g. "'a/CON.txt': reserved device name on Windows";
// nothing when it can. Climbing and absolute paths are the
// extractor's own check and are not repeated here.
std::optional<std::string> name_refusal(std::string_view path, NameRules rules);

// The first two paths of `paths` that name the same file under `rules`
// (Windows folds letter case), as "'A.txt' and 'a.txt' differ only in letter
// case"; nothing when all are distinct.
std::optional<std::string> case_collision(std::span<const std::string> paths, NameRules rules);

}  // namespace quarnel::sync
