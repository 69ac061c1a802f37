#pragma once
// Semantic versions as release manifests write them.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace quarnel::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after '-'
  std::vector<std::string> build;  // dot-separated identifiers after '+'
};

// Strict MAJOR.MINOR.PATCH[-PRE][+BUILD]; leading 'v' characters are ignored.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// Canonical form, without a leading 'v'.
std::string to_string(const Version& v);

// Major, minor, patch numerically; a pre-release ranks below the same version
// without one; build metadata ranks a version above the same version without
// it (identifiers of both compared like pre-release identifiers).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace quarnel::updater
