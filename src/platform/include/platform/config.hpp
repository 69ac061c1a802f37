#pragma once
// The launcher configuration compiled into the program: site links, the
// content-delivery base address per platform and the game-client table.
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace quarnel::config {

enum class Platform { Windows, Linux, Macos };

std::string_view platform_key(Platform platform);

// Fixed at build time.
#if defined(_WIN32)
inline constexpr Platform kBuildPlatform = Platform::Windows;
#elif defined(__APPLE__)
inline constexpr Platform kBuildPlatform = Platform::Macos;
#else
inline constexpr Platform kBuildPlatform = Platform::Linux;
#endif

// The document text compiled into the program.
std::string_view embedded_document();

// Parses a document; the error reads "Invalid launcher-config.json: <parser's message>".
[[nodiscard]] Result<Json> parse_document(std::string_view text);

// Resolution of a top-level key: a per-platform object (one with a "windows",
// "linux" or "macos" member) yields its member for `platform`, anything else
// is returned whole. A pure function so every platform's answer can be tested
// on any build.
std::optional<Json> resolve(const Json& document, std::string_view key, Platform platform);

// Parses the embedded document into CONFIG. Fatal (status 101) when the text
// does not parse or CONFIG is already filled.
void init_config();

// A copy of the value of `key` for the build's platform. Fatal before init_config.
std::optional<Json> get_platform_value(std::string_view key);


}  // namespace quarnel::config
