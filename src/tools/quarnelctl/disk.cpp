// quarnelctl extract ARCHIVE DEST: the launcher's own extraction, as players
// get it. Exit 0, or the error text as the last line of standard output and
// exit 1.
//
// quarnelctl inventory DIR: the local inventory of DIR as JSON (keys sorted),
// the same object `read_client_files` answers. A DIR that is not a folder is
// an error (the launcher's own inventory of a missing folder is empty, which
// here would only hide a mistyped path).
#include <cstdio>
#include <string>
#include <system_error>

#include "sync/install.hpp"
#include "sync/inventory.hpp"
#include "tools/quarnelctl/cli.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace quarnel::ctl {

int extract(Args args) {
  CLI::App app{"Extracts ARCHIVE into DEST the way the launcher installs a release.", "quarnelctl extract"};
  style(app);
  std::string archive, dest;
  app.add_option("ARCHIVE", archive, "the ZIP archive")->required();
  app.add_option("DEST", dest, "the folder to extract into")->required();
  if (auto stop = parse(app, args)) return *stop;
  auto result = extract_zip(fs::path(archive), fs::path(dest));
  if (!result) {
    std::printf("%s\n", result.error().text.c_str());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

int inventory(Args args) {
  CLI::App app{"Prints every regular file below DIR with its MD5, as JSON.", "quarnelctl inventory"};
  style(app);
  std::string dir;
  app.add_option("DIR", dir, "the folder to read")->required();
  if (auto stop = parse(app, args)) return *stop;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "quarnelctl inventory: %s is not a folder%s\n", dir.c_str(),
                 fs::exists(dir, ec) ? "" : " (it does not exist)");
    return 1;
  }
  std::string text = to_generic_json(read_local_files(fs::path(dir))).dump();
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace quarnel::ctl
