/*
 * Decides whether the game client runs by comparing configured executable names with the names in
 * the process table. Both sides are lower-cased before they meet, and the comparison itself is
 * exact.
 */
#include "platform/running.hpp"

#include "platform/config.hpp"

namespace quarnel::download {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    // Bytes outside A-Z stay as they are, so UTF-8 sequences survive whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> client_process_names(const std::optional<Json>& clients) {
  std::vector<std::string> names;
  if (!clients || !clients->is_object()) return names;
  for (const auto& [key, value] : clients->items()) {
    if (value.is_string()) names.push_back(lower_ascii(value.get<std::string>()));
  }
  return names;
}

bool any_process_named(const std::vector<ProcessNames>& table, const std::vector<std::string>& wanted) {
  for (const auto& process : table) {
    for (const auto& name : process.names) {
      for (const auto& w : wanted) {
        // Whole names only: "client" does not match "client.exe".
        if (name == w) return true;
      }
    }
  }
  return false;
}

bool is_client_running() {
  // Needs init_config to have run, since get_platform_value is fatal before it.
  auto wanted = client_process_names(config::get_platform_value("CLIENTS"));
  if (wanted.empty()) return false;
  return any_process_named(process_table(), wanted);
}

}  // namespace quarnel::download
