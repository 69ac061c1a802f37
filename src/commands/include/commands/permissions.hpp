#pragma once
// What the page in the main window may call on the platform services. The
// nine application commands are not in here: they are open to the page.
#include <span>
#include <string_view>

#include "sys/result.hpp"

namespace quarnel {

// The only window label the permission set is bound to.
inline constexpr std::string_view kMainWindowLabel = "main";

struct ServicePermissions {
  std::string_view service;  // as named on the channel: "window", "store", ...
  std::span<const std::string_view> operations;
};

std::span<const ServicePermissions> permission_set();

bool is_permitted(std::string_view service, std::string_view operation);

// Argument scopes of permitted operations: the URL opener only opens http,
// https, mailto and tel addresses.
[[nodiscard]] Result<void> check_scope(std::string_view service, std::string_view operation, const Json& args);

}  // namespace quarnel
