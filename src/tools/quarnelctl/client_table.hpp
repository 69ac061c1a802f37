#pragma once
// The executables of the compiled-in client table, for the operator's checks.
#include <string>
#include <vector>

namespace quarnel::ctl {

// Every executable the configuration names, on any platform: a release is
// made for one platform and only holds its own, so the others never match.
std::vector<std::string> client_executables();

}  // namespace quarnel::ctl
