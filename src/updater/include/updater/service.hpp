#pragma once
// The "updater" platform service the page's update banner calls:
//   check                 {}                    -> null or the update handle
//                                                  {"rid","currentVersion","version",
//                                                   "date","body","rawJson"}
//   download_and_install  {"rid","channel"}     -> null once installed
//   download              {"rid","channel"}     -> null once downloaded and verified
//   install               {"rid"}               -> null once the verified download is installed
// Progress goes to the page through the application handle's channel sink.
// Every operation runs as a task of its own and answers through the responder.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/bridge.hpp"
#include "updater/install.hpp"
#include "updater/settings.hpp"
#include "updater/updater.hpp"

namespace quarnel::updater {

struct ServiceConfig {
  Settings settings;
  // Where an install goes; asked at install time.
  std::function<Result<InstallOptions>()> install_options;
  Log log;
};

// The build's settings, installing over the running launcher.
Service service();
Service service(ServiceConfig config);

// Replaces the process with `executable`, passing `args` (argv[1..]).
// Returns only when that fails.
[[nodiscard]] Result<void> restart(const std::filesystem::path& executable, const std::vector<std::string>& args);

// Re-executes the launcher at the path it was started from (where an
// install has put the new version) with the same arguments.
[[nodiscard]] Result<void> restart();

}  // namespace quarnel::updater
