/*
 * Tests the origin by case-sensitive prefix, and bases both the navigation rule and the caller's
 * embedded flag on that one test.
 */
#include "shell/origin.hpp"

namespace quarnel::shell {

bool is_embedded_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The two empty documents may load, yet caller_for still marks them as not embedded.
bool is_allowed_navigation(std::string_view uri) {
  return is_embedded_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

Caller caller_for(std::string_view window_label, std::string_view top_document_uri) {
  return Caller{std::string(window_label), is_embedded_uri(top_document_uri)};
}

}  // namespace quarnel::shell
