#include "sys/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quarnel {

void fatal(std::string_view report) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(report.size()), report.data());
  std::fflush(stderr);
  // _Exit: worker threads may still be running; static destructors must not
  // race with them.
  std::_Exit(kFatalExitStatus);
}

}  // namespace quarnel
