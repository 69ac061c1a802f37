#pragma once
// Errors are values: every fallible operation returns its value or one
// human-readable text, which callers wrap and pass on unchanged.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace quarnel {

using Json = nlohmann::json;                // objects ordered by key, as the page sees them
using OrderedJson = nlohmann::ordered_json; // records whose members keep a fixed order

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace quarnel
