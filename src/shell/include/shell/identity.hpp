#pragma once
// Who the application is; the version comes from the build.
#include <string_view>

namespace quarnel::shell {

inline constexpr std::string_view kProductName = "Quarnel Launcher";
// Defined in the generated version.cpp, so a new version recompiles one file.
extern const std::string_view kVersion;
// Names the per-user folder that holds the stores.
inline constexpr std::string_view kIdentifier = "net.quarnel.launcher";
inline constexpr std::string_view kMainWindow = "main";

}  // namespace quarnel::shell
