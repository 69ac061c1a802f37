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

std::optional<unsigned> self_umask() {
  const std::string status = read_proc_file("/proc/self/status");
  const auto at = status.find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = status.find_first_not_of(" \t", at + 7);
  unsigned mask = 0;
  int digits = 0;
  for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i, ++digits) mask = mask * 8 + (status[i] - '0');
  if (digits == 0 || digits > 4) return std::nullopt;
  return mask;
}

}  // namespace quarnel::sys
