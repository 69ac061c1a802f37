#pragma once
// Decoding of a call's named arguments into handler parameters.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/json.hpp"
#include "sys/result.hpp"

namespace quarnel {

// A call carries a JSON object of named arguments, or raw bytes.
using CallArgs = std::variant<Json, std::vector<std::uint8_t>>;


// The member `key` of the call's arguments converted to T; on failure the
// bridge's text "invalid args `{key}` for command `{command}`: {reason}".
// T is one of std::string, bool, std::int32_t, Json (any value).
template <class T>
[[nodiscard]] Result<T> decode_arg(const CallArgs& args, std::string_view command, std::string_view key);

}  // namespace quarnel
