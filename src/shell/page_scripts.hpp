#pragma once
// The scripts injected into the page, compiled in from src/shell/js.
#include <string_view>

namespace quarnel::shell {

std::string_view shim_script();
std::string_view link_click_script();

}  // namespace quarnel::shell
