#include "commands/download/running.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "commands/config/config.hpp"

namespace quarnel::download {

namespace {

// Turns the bytes into valid UTF-8 text, each bad sequence becoming U+FFFD,
// as the names are compared as text.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void add_name(ProcessNames& p, std::string name) {
  if (name.empty()) return;
  p.names.push_back(lower_ascii(valid_utf8(name)));
}

}  // namespace

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> client_process_names(const std::optional<Json>& clients) {
  std::vector<std::string> names;
  if (!clients || !clients->is_object()) return names;
  for (const auto& [key, value] : clients->items()) {
    if (value.is_string()) names.push_back(lower_ascii(value.get<std::string>()));
  }
  return names;
}

std::vector<ProcessNames> process_table() {
  std::vector<ProcessNames> table;
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> proc(opendir("/proc"));
  if (!proc) return table;
  while (dirent* entry = readdir(proc.get())) {
    std::string_view pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string dir = "/proc/" + std::string(pid);
    ProcessNames p;

    std::string comm = read_small_file(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    add_name(p, comm);

    // The short name is cut at 15 bytes, so a longer executable name is
    // only recognised through the executable's path or argv[0].
    char target[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target);
    if (n > 0) {
      std::string_view exe(target, static_cast<std::size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
      add_name(p, base_name(exe));
    }
    std::string cmdline = read_small_file(dir + "/cmdline");
    add_name(p, base_name(std::string_view(cmdline.c_str())));

    if (!p.names.empty()) table.push_back(std::move(p));
  }
  return table;
}

bool any_process_named(const std::vector<ProcessNames>& table, const std::vector<std::string>& wanted) {
  for (const auto& process : table) {
    for (const auto& name : process.names) {
      for (const auto& w : wanted) {
        if (name == w) return true;
      }
    }
  }
  return false;
}

bool is_client_running() {
  auto wanted = client_process_names(config::get_platform_value("CLIENTS"));
  if (wanted.empty()) return false;
  return any_process_named(process_table(), wanted);
}

}  // namespace quarnel::download
