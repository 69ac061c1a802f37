#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "commands/config/config.hpp"

namespace quarnel {

void run() {
  // The configuration comes first, before any window or worker thread exists.
  config::init_config();
  std::fprintf(stderr,
               "Quarnel Launcher: the window is not part of this build yet; "
               "use quarnelctl to drive the launcher's commands.\n");
  std::exit(1);
}

}  // namespace quarnel
