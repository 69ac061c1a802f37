#pragma once
// Readers of the process table under /proc.
#include <optional>
#include <string>
#include <vector>

namespace quarnel::sys {

// The whole of a small /proc file (comm, cmdline, status); empty when it
// cannot be read, as a process may end while it is being looked at.
std::string read_proc_file(const std::string& path);

// A NUL-separated command line split into its arguments.
std::vector<std::string> split_cmdline(const std::string& raw);

// This process's own arguments, as it was started.
std::vector<std::string> self_arguments();

// This process's file mode creation mask, read without changing it (umask(2)
// can only be read by setting it, which races with other threads); nothing
// when /proc does not say.
std::optional<unsigned> self_umask();

}  // namespace quarnel::sys
