// `quarnelctl update` built for the tests: identical, except that it trusts
// the test certificate authority named by QUARNEL_TEST_CA_BUNDLE. The shipped
// quarnelctl has no such override.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tools/quarnelctl/subcommands.hpp"
#include "updater/http.hpp"

int main(int argc, char** argv) {
  if (const char* ca = std::getenv("QUARNEL_TEST_CA_BUNDLE")) {
    quarnel::updater::set_ca_bundle_for_tests(ca);
  }
  if (argc < 2 || std::string_view(argv[1]) != "update") return 2;
  std::vector<std::string_view> args(argv + 2, argv + argc);
  return quarnel::ctl::update(args);
}
