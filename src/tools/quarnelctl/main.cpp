// quarnelctl: the launcher's engine without the window, for operators,
// tests and benchmarks.
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/config.hpp"
#include "sys/memory.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace {

struct Subcommand {
  std::string_view name;
  std::string_view usage;
  int (*run)(quarnel::ctl::Args);
};

const Subcommand kSubcommands[] = {
    {"invoke", "invoke NAME [ARGS_JSON]", quarnel::ctl::invoke},
    {"update", "update verify|check|install ... (update --help)", quarnel::ctl::update},
    {"publish", "publish CLIENT_DIR OUT_DIR [--method deflate|store|zstd] [--archive-name NAME] [--version N]",
     quarnel::ctl::publish},
    {"check-bucket", "check-bucket URL", quarnel::ctl::check_bucket},
    {"sync", "sync --cdn URL --dir DIR [--adopt]", quarnel::ctl::sync},
    {"extract", "extract ARCHIVE DEST", quarnel::ctl::extract},
    {"inventory", "inventory DIR", quarnel::ctl::inventory},
};

int usage() {
  std::fprintf(stderr, "usage:\n");
  for (const auto& s : kSubcommands) {
    std::fprintf(stderr, "  quarnelctl %.*s\n", static_cast<int>(s.usage.size()), s.usage.data());
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quarnel::sys::use_one_malloc_arena();
  if (argc < 2) return usage();
  std::vector<std::string_view> args(argv + 2, argv + argc);
  std::string_view name = argv[1];
  for (const auto& s : kSubcommands) {
    if (s.name == name) {
      quarnel::config::init_config();
      return s.run(args);
    }
  }
  return usage();
}
