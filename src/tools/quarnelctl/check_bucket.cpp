// quarnelctl check-bucket URL: fetches the manifest and probes the archive
// the way a player's launcher would, one line per check. Exit 0 when nothing
// would break a player, 1 otherwise.
#include <fmt/core.h>

#include <cstdio>

#include "publish/bucket_check.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace quarnel::ctl {

int check_bucket(Args args) {
  if (args.size() != 1) {
    std::fputs("usage: quarnelctl check-bucket URL\n", stderr);
    return 2;
  }
  std::string_view base = args[0];
  // The launcher appends "/manifest.json" to the base as it stands, so a
  // trailing slash would make a double one; say so rather than hide it.
  auto lines = publish::check_bucket(base);
  if (base.ends_with('/')) {
    lines.insert(lines.begin(), {publish::Level::warning,
                                 "URL ends with '/'; the launcher's configured base must not, or addresses get '//'"});
  }
  for (const auto& line : lines) fmt::print("{}\n", publish::format_line(line));
  return publish::bucket_usable(lines) ? 0 : 1;
}

}  // namespace quarnel::ctl
