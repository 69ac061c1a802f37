#pragma once
// What a player's launcher would meet on a content bucket: the manifest as
// it fetches it, the archive at the address it builds from it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::publish {

enum class Level { ok, warning, error };

struct CheckLine {
  Level level = Level::ok;
  std::string text;
};

// `base` is the platform's base address, used as the launcher uses it.
std::vector<CheckLine> check_bucket(std::string_view base);

// "ok: ...", "warning: ..." or "error: ...".
std::string format_line(const CheckLine& line);

// True when no line is an error: nothing would break a player.
bool bucket_usable(const std::vector<CheckLine>& lines);

// The judgement on the manifest's Cache-Control (or its absence).
CheckLine check_manifest_caching(const std::optional<std::string>& cache_control, bool has_expires);

}  // namespace quarnel::publish
