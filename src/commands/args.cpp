/*
 * Turns one named argument of a call into a typed value, or into an error text naming both
 * argument and command. decode_arg looks up the key, a convert overload chosen by an empty type
 * tag checks the JSON type without coercing it, and wrap adds the context to whatever reason comes
 * back.
 */
#include "commands/args.hpp"

#include <fmt/core.h>

#include <limits>

namespace quarnel {

namespace {

std::string wrap(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string type_error(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

Result<std::string> convert(const Json& v, std::type_identity<std::string>) {
  if (!v.is_string()) return fail(type_error(v, "a string"));
  return v.get<std::string>();
}

Result<bool> convert(const Json& v, std::type_identity<bool>) {
  if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
  return v.get<bool>();
}

Result<std::int32_t> convert(const Json& v, std::type_identity<std::int32_t>) {
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // Tested on the unsigned value because the signed read above can wrap: 18446744073709551615
    // becomes -1, which would pass the range check below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT32_MAX)) {
      return fail(fmt::format("invalid value: integer `{}`, expected i32", v.get<std::uint64_t>()));
    }
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
      return fail(fmt::format("invalid value: integer `{}`, expected i32", n));
    }
    return static_cast<std::int32_t>(n);
  }
  // Floats land here even when whole, so 5.0 is refused while 5 is accepted.
  return fail(type_error(v, "i32"));
}

Result<Json> convert(const Json& v, std::type_identity<Json>) { return v; }

}  // namespace

template <class T>
Result<T> decode_arg(const CallArgs& args, std::string_view command, std::string_view key) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(args)) {
    return fail(wrap(command, key,
                     fmt::format("command {} expected a value for key {} but the IPC call used a "
                                 "bytes payload",
                                 command, key)));
  }
  const Json& object = std::get<Json>(args);
  auto missing = [&] {
    return fail(
        wrap(command, key, fmt::format("command {} missing required key {}", command, key)));
  };
  // A payload that is not an object, such as null or an array, is reported as a missing key. A key
  // present with null is not missing: it goes to convert, which refuses it for every type but
  // Json.
  if (!object.is_object()) return missing();
  auto it = object.find(std::string(key));
  if (it == object.end()) return missing();
  auto value = convert(*it, std::type_identity<T>{});
  if (!value) return fail(wrap(command, key, value.error().text));
  return value;
}

// The template's body is visible only in this file, so another argument type needs both a convert
// overload and an instantiation here, or its callers fail to link.
template Result<std::string> decode_arg<std::string>(const CallArgs&, std::string_view,
                                                     std::string_view);
template Result<bool> decode_arg<bool>(const CallArgs&, std::string_view, std::string_view);
template Result<std::int32_t> decode_arg<std::int32_t>(const CallArgs&, std::string_view,
                                                       std::string_view);
template Result<Json> decode_arg<Json>(const CallArgs&, std::string_view, std::string_view);

}  // namespace quarnel
