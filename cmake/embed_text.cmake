# Writes OUTPUT, a C++ source defining `std::string_view NAME()` in namespace
# NAMESPACE that returns the text of the files in INPUTS joined in order.
# Used for the scripts the shell injects into the page.
set(text "")
foreach(input IN LISTS INPUTS)
  file(READ "${input}" part)
  string(APPEND text "${part}")
endforeach()
# A raw string literal; the delimiter cannot occur in the scripts.
file(WRITE "${OUTPUT}.tmp"
"// Generated; do not edit.
#include <string_view>
namespace ${NAMESPACE} {
std::string_view ${NAME}() {
  static constexpr std::string_view kText = R\"quarnel_js(${text})quarnel_js\";
  return kText;
}
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
