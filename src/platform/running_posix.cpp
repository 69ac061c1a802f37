// The process table from /proc.
#include <dirent.h>
#include <unistd.h>

#include <memory>

#include "platform/running.hpp"
#include "sys/proc.hpp"
#include "sys/utf8.hpp"

namespace quarnel::download {

namespace {

// "/opt/game/client" gives "client", a text without a slash comes back whole, and "/opt/" gives an
// empty name, which add_name drops.
std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void add_name(ProcessNames& p, std::string name) {
  if (name.empty()) return;
  // Invalid UTF-8 is replaced first, then the name is lower-cased to match the configured names.
  p.names.push_back(lower_ascii(utf8_lossy(name)));
}

}  // namespace

std::vector<ProcessNames> process_table() {
  std::vector<ProcessNames> table;
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> proc(opendir("/proc"));
  if (!proc) return table;
  while (dirent* entry = readdir(proc.get())) {
    std::string_view pid = entry->d_name;
    // Only all-digit entries are processes; "self" or "meminfo" is passed over.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string dir = "/proc/" + std::string(pid);
    ProcessNames p;

    std::string comm = sys::read_proc_file(dir + "/comm");
    // The kernel ends comm with a newline, which would spoil the exact comparison.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    add_name(p, comm);

    // The short name is cut at 15 bytes, so a longer executable name is
    // only recognised through the executable's path or argv[0].
    char target[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target);
    // readlink adds no terminating NUL, so n alone marks the end of the path; a negative n means
    // the link could not be read.
    if (n > 0) {
      std::string_view exe(target, static_cast<std::size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      // Linux appends this mark once the running file has been unlinked, as when an update
      // replaces it: "/opt/client (deleted)" must still give "client".
      if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
      add_name(p, base_name(exe));
    }
    std::string cmdline = sys::read_proc_file(dir + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so c_str() stops after argv[0].
    add_name(p, base_name(std::string_view(cmdline.c_str())));

    if (!p.names.empty()) table.push_back(std::move(p));
  }
  return table;
}

}  // namespace quarnel::download
