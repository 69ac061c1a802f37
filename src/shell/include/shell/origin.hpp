#pragma once
// The page's private origin and who may use the bridge. Portable: the window
// code asks these questions with the URIs WebKit reports.
#include <string>
#include <string_view>

#include "commands/bridge.hpp"

namespace quarnel::shell {

inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://localhost";
inline constexpr std::string_view kStartUri = "app://localhost/";

// True for URIs of the embedded origin: "app://localhost" followed by nothing,
// a path, a query or a fragment (not "app://localhost.example", not a port).
bool is_embedded_uri(std::string_view uri);

// Where a frame may navigate: the embedded origin, or the empty documents
// that frames start with. Everything else is refused.
bool is_allowed_navigation(std::string_view uri);

// The caller of a page message: the window's label and whether the top
// document it shows is embedded.
Caller caller_for(std::string_view window_label, std::string_view top_document_uri);

}  // namespace quarnel::shell
