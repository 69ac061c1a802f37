#include "sys/proc.hpp"

#include <fstream>
#include <iterator>

namespace quarnel::sys {

std::string read_proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> split_cmdline(const std::string& raw) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> self_arguments() { return split_cmdline(read_proc_file("/proc/self/cmdline")); }

}  // namespace quarnel::sys
