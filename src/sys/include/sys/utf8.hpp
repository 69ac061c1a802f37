#pragma once
// UTF-8, strictly: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarnel {

// Length of the well-formed sequence starting at s[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// The code point of one well-formed sequence.
char32_t utf8_decode(std::string_view sequence);

bool is_valid_utf8(std::string_view s);

// Valid text from any bytes: each maximal ill-formed subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quarnel
