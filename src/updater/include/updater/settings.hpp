#pragma once
// What the self-updater is configured with: the release endpoint template,
// the release signer's public key, the running version and the platform it
// asks for. Everything per platform takes the platform as a parameter.
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.hpp"
#include "sys/result.hpp"

namespace quarnel::updater {

using config::Platform;

// The platform as the release server names it.
struct Target {
  std::string os;      // "darwin", "linux", "windows"
  std::string arch;    // "x86_64", "aarch64", ...
  std::string bundle;  // kind of installed package: "app" (macOS), "tar.gz" (Linux)
};

std::string_view os_name(Platform platform);
std::string_view bundle_type(Platform platform);
// The processor this program was compiled for.
std::string_view build_arch();
Target target_for(Platform platform, std::string_view arch = build_arch());

// Keys looked up in a release manifest's `platforms`, in order:
// "{os}-{arch}-{bundle}", then "{os}-{arch}".
std::vector<std::string> platform_keys(const Target& target);

struct Settings {
  std::vector<std::string> endpoints;  // address templates, tried in order
  std::string pubkey;                  // Base64 of the minisign .pub text
  std::string current_version;
  Target target;
};

// The values compiled in from the CMake cache (generated file).
std::string_view build_endpoint();
std::string_view build_pubkey();
std::string_view build_version();

// The build's settings: its endpoint (none when the cache value is empty),
// key, version and platform.
Settings build_settings();

// The current version as it goes into an address: control characters and
// '+' percent-encoded.
std::string encode_version(std::string_view version);

// Replaces "{{target}}", "{{arch}}", "{{current_version}}" and
// "{{bundle_type}}", each written plainly and percent-encoded
// ("%7B%7Btarget%7D%7D").
std::string expand_endpoint(std::string_view templ, const Target& target,
                            std::string_view current_version);

// Only https endpoints: "The configured updater endpoint must use a secure
// protocol like `https`."
[[nodiscard]] Result<void> require_https(std::string_view url);

}  // namespace quarnel::updater
