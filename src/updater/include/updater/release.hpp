#pragma once
// The release manifest that the release server answers a check with.
#include <map>
#include <optional>
#include <string>

#include "sys/result.hpp"
#include "updater/semver.hpp"
#include "updater/settings.hpp"

namespace quarnel::updater {

struct PlatformEntry {
  std::string url;        // absolute address of the release archive
  std::string signature;  // Base64 of the whole minisign signature file
};

struct Release {
  Version version;                  // leading 'v' already dropped
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as written
  // `platforms` when the manifest has it; otherwise the top-level `url` and
  // `signature` as the one entry every platform gets.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  PlatformEntry single;
};

// The reason a JSON body is not a release manifest, e.g. "the `url` field was
// not set on the updater response".
[[nodiscard]] Result<Release> parse_release(const Json& body);

// The first of the target's platform keys present, or the single entry;
// otherwise "None of the fallback platforms `[...]` were found in the response
// `platforms` object".
[[nodiscard]] Result<PlatformEntry> find_platform(const Release& release, const Target& target);

}  // namespace quarnel::updater
