#include "sys/events.hpp"

#include <fmt/core.h>

namespace quarnel {

Result<void> check_event_name(std::string_view name) {
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) {
      return fail(fmt::format(
          "only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name));
    }
  }
  return {};
}

Result<void> emit(const AppHandle& app, std::string_view name, const OrderedJson& payload) {
  if (auto ok = check_event_name(name); !ok) return ok;
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (app.sink) app.sink(std::string(name), text);
  return {};
}

}  // namespace quarnel
