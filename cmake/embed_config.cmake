# Writes OUTPUT, a C++ source holding the bytes of INPUT as
# quarnel::config::embedded_document(). Run at build time so an edited
# document is picked up.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <string_view>
namespace quarnel::config {
namespace { constexpr char kText[] = {${bytes} 0}; }
std::string_view embedded_document() { return {kText, ${size}}; }
}  // namespace quarnel::config
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
