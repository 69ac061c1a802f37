// quarnelctl extract ARCHIVE DEST: the launcher's own extraction, as players
// get it. Exit 0, or the error text as the last line of standard output and
// exit 1.
//
// quarnelctl inventory DIR: the local inventory of DIR as JSON (keys sorted),
// the same object `read_client_files` answers.
#include <cstdio>
#include <string>

#include "sync/install.hpp"
#include "sync/inventory.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace quarnel::ctl {

int extract(Args args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: quarnelctl extract ARCHIVE DEST\n");
    return 2;
  }
  auto result = extract_zip(fs::path(std::string(args[0])), fs::path(std::string(args[1])));
  if (!result) {
    std::printf("%s\n", result.error().text.c_str());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

int inventory(Args args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: quarnelctl inventory DIR\n");
    return 2;
  }
  std::string text = to_generic_json(read_local_files(fs::path(std::string(args[0])))).dump();
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace quarnel::ctl
