#pragma once
#include <string>

#include "sys/result.hpp"

namespace quarnel {

// A JSON value's type as failure texts name it, as in "invalid type:
// integer `5`, expected a string".
std::string describe_json_value(const Json& value);

}  // namespace quarnel
