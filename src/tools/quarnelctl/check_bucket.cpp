// quarnelctl check-bucket URL [--deep] [--news API_URL]: fetches the manifest and probes the
// archive the way a player's launcher would, one line per check. With
// --deep the archive is also downloaded once and every file it should hold
// is checked. Exit 0 when nothing would break a player, 1 otherwise.
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "publish/bucket_check.hpp"
#include "tools/quarnelctl/base_address.hpp"
#include "tools/quarnelctl/cli.hpp"
#include "tools/quarnelctl/client_table.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace quarnel::ctl {

int check_bucket(Args args) {
  CLI::App app{"Checks the release at URL (the platform's base address, as the launcher's configuration "
               "holds it) the way a player's launcher would fetch it.",
               "quarnelctl check-bucket"};
  style(app);
  std::string given;
  bool deep = false;
  app.add_option("URL", given, "the base address: the folder holding manifest.json")->required();
  app.add_flag("--deep", deep,
               "also download the archive once and check its size and MD5 and every file the manifest lists");
  std::string news;
  app.add_option("--news", news,
                 "also fetch API_URL/launcher/news.php as the window does and check that its CORS answer lets the "
                 "window read it (API_URL as the configuration holds it)");
  if (auto stop = parse(app, args)) return *stop;

  std::string base = understood_base(given);
  // The launcher appends "/manifest.json" to the base as it stands, so a
  // trailing slash would make a double one; say so rather than hide it.
  auto lines = publish::check_bucket(base);
  if (base.ends_with('/')) {
    lines.insert(lines.begin(), {publish::Level::warning,
                                 "URL ends with '/'; the launcher's configured base must not, or addresses get '//'"});
  }
  for (const auto& line : lines) {
    fmt::print("{}\n", publish::format_line(line));
    if (auto hint = failure_hint(line.text, base); !hint.empty()) fmt::print("{}\n", hint);
  }
  bool usable = publish::bucket_usable(lines);
  if (deep && usable) {
    std::fflush(stdout);
    publish::DeepOptions options;
    if (isatty(STDERR_FILENO) == 1) options.progress = terminal_progress();
    options.executables = client_executables();
    auto problems = publish::check_archive_deep(base, options);
    for (const auto& line : problems) fmt::print("{}\n", publish::format_line(line));
    usable = publish::bucket_usable(problems);
  } else if (deep) {
    fmt::print("error: the archive was not checked in depth: the bucket already fails above\n");
  }
  if (!news.empty()) {
    auto feed = publish::check_news_feed(news);
    for (const auto& line : feed) fmt::print("{}\n", publish::format_line(line));
    usable = usable && publish::bucket_usable(feed);
  }
  return usable ? 0 : 1;
}

}  // namespace quarnel::ctl
