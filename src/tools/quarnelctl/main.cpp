// quarnelctl: the launcher's engine without the window, for operators,
// tests and benchmarks. Each subcommand reads its own arguments (see cli.hpp),
// so that one may also be built on its own into a test program.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.hpp"
#include "sys/memory.hpp"
#include "tools/quarnelctl/cli.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace {

struct Subcommand {
  const char* name;
  const char* summary;
  int (*run)(quarnel::ctl::Args);
};

const Subcommand kSubcommands[] = {
    {"invoke", "NAME [ARGS_JSON]: one call through the window's command bridge", quarnel::ctl::invoke},
    {"update", "verify|check|install ...: the launcher's self-update", quarnel::ctl::update},
    {"publish",
     "CLIENT_DIR OUT_DIR [--method deflate|store|zstd] [--archive-name NAME] [--version N] [--force]: "
     "write a release",
     quarnel::ctl::publish},
    {"check-bucket", "URL [--deep] [--news API_URL]: check a release as a player's launcher would fetch it", quarnel::ctl::check_bucket},
    {"sync", "--cdn URL --dir DIR [--adopt] [--whole-archive]: one synchronisation run", quarnel::ctl::sync},
    {"extract", "ARCHIVE DEST: the launcher's own extraction", quarnel::ctl::extract},
    {"inventory", "DIR: the local inventory of DIR as JSON", quarnel::ctl::inventory},
};

}  // namespace

int main(int argc, char** argv) {
  quarnel::sys::use_one_malloc_arena();
  CLI::App app{"The Quarnel launcher's engine without the window.", "quarnelctl"};
  quarnel::ctl::style(app);
  app.set_version_flag("--version", "quarnelctl " QUARNELCTL_VERSION);
  app.require_subcommand(1);
  app.footer("Run `quarnelctl COMMAND --help` for a command's own options.");
  for (const auto& s : kSubcommands) {
    // The words after the name are the subcommand's own, --help included.
    app.add_subcommand(s.name, s.summary)->prefix_command()->set_help_flag();
  }
  std::vector<std::string_view> words(argv + 1, argv + argc);
  // Only the words up to the subcommand are the tool's; the rest belong to
  // the subcommand and are read again by it.
  if (auto stop = quarnel::ctl::parse(app, words)) {
    return *stop;
  }
  for (const auto& s : kSubcommands) {
    CLI::App* chosen = app.get_subcommand(s.name);
    if (!chosen->parsed()) continue;
    std::vector<std::string> rest = chosen->remaining();
    std::vector<std::string_view> args(rest.begin(), rest.end());
    quarnel::config::init_config();
    return s.run(args);
  }
  return quarnel::ctl::usage_error(app, "a command is required");
}
