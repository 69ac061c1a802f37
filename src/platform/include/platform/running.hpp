#pragma once
// Whether the game client is running: the configured executables of the
// build's platform against the process table.
#include <optional>
#include <string>
#include <vector>

#include "sys/result.hpp"

namespace quarnel::download {

// The configured executable names, lower-cased; non-string members are
// skipped, anything but an object gives none.
std::vector<std::string> client_process_names(const std::optional<Json>& clients);

// The names one process goes by: its short name (cut at 15 bytes by the
// kernel), the file name of its executable and of its argv[0].
struct ProcessNames {
  std::vector<std::string> names;
};

// Reads /proc afresh. Processes that vanish or cannot be read are skipped.
std::vector<ProcessNames> process_table();

// True when some process goes by one of `wanted` (already lower-cased),
// compared whole after lower-casing.
bool any_process_named(const std::vector<ProcessNames>& table, const std::vector<std::string>& wanted);

std::string lower_ascii(std::string text);

// The check itself: configuration and process table read anew each time;
// the table is not read when no executable is configured.
bool is_client_running();

}  // namespace quarnel::download
