#include <cstdio>
#include <string_view>

#include "app/run.hpp"
#include "updater/settings.hpp"

// Only a first argument of exactly --version or --help is answered here, so
// the arguments a restart or WebDriver passes still reach the window.
int main(int argc, char** argv) {
  const std::string_view arg = argc > 1 ? argv[1] : "";
  if (arg == "--version") {
    const auto version = quarnel::updater::build_version();
    std::printf("quarnel-launcher %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  if (arg == "--help") {
    std::printf(
        "Usage: quarnel-launcher [--version | --help]\n"
        "Opens the Quarnel Launcher window: it installs and updates the game client,\n"
        "starts it, and updates the launcher itself from signed releases.\n"
        "  --version  print the launcher's version and exit\n"
        "  --help     print this text and exit\n");
    return 0;
  }
  quarnel::run();
}
