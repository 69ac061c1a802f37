#pragma once
// The client tree as it will be archived: every directory, regular file and
// symbolic link below the root, sorted by archive name, and every reason the
// launcher could not install it faithfully.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarnel::publish {

enum class EntryKind { directory, file, symlink };

struct TreeEntry {
  std::string name;  // archive name: "/"-separated, UTF-8, directories end with "/"
  EntryKind kind = EntryKind::file;
  std::filesystem::path source;
  std::uint32_t mode = 0;  // permission bits only
  std::uint64_t size = 0;  // regular files
  std::string link_target;
};

struct TreeScan {
  std::vector<TreeEntry> entries;     // sorted by name, byte order
  std::vector<std::string> problems;  // "PATH: reason", sorted
  int os_errno = 0;  // the OS's error number behind the first unreadable path, if any
};

[[nodiscard]] TreeScan scan_tree(const std::filesystem::path& root);

// A path for messages: invalid UTF-8 bytes shown as \xNN.
std::string printable(std::string_view bytes);

}  // namespace quarnel::publish
