#pragma once
// The base address an operator means. The launcher's configuration holds the
// folder that serves manifest.json; an operator often pastes the manifest's
// own address instead, which would make ".../manifest.json/manifest.json".
#include <cstdint>
#include <functional>
#include <string>

namespace quarnel::ctl {

// `given` without a trailing "/manifest.json" (and any query after it),
// saying so on standard error; anything else unchanged.
std::string understood_base(const std::string& given);

// A line for the operator about a failure whose text comes from a library
// and says little: an https:// address on a port that speaks plain HTTP
// gives TLS's "wrong version number". Empty when there is nothing to add.
std::string failure_hint(const std::string& failure, const std::string& address);

// Draws "received of total bytes" in place on standard error.
std::function<void(std::uint64_t received, std::uint64_t total)> terminal_progress();

}  // namespace quarnel::ctl
