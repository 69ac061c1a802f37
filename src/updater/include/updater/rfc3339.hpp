#pragma once
// RFC 3339 date-times, as a release manifest's `pub_date` must be written.
#include <string_view>

namespace quarnel::updater {

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", 'T' and 'Z' in either
// case, every field within its range (day within its month, leap years
// counted, second 60 allowed for a leap second).
bool is_rfc3339(std::string_view text);

}  // namespace quarnel::updater
