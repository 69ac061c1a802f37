#include "sys/os_error.hpp"
#include "updater/install.hpp"

namespace quarnel::updater {

Result<fs::path> running_executable() {
  static const Result<fs::path> path = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(os_error(ec, OsText::Bare).wrapped("Could not find the running executable: "));
    return p;
  }();
  return path;
}

}  // namespace quarnel::updater
