#include "tree.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <system_error>

#include "names.hpp"
#include "sys/os_error.hpp"

namespace quarnel::publish {

namespace fs = std::filesystem;

namespace {

std::string utf8_bytes(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::uint32_t permission_bits(fs::perms perms, bool folder) {
#ifdef _WIN32
  // Windows has no modes to give (its C runtime reports 0666 and 0777, and
  // an execute bit by file extension): the archive records those a plain
  // tree has elsewhere, so the same tree publishes to the same bytes.
  (void)perms;
  return folder ? 0755 : 0644;
#else
  // Set-id and sticky bits mean nothing in a player's copy; only rwx is kept.
  (void)folder;
  return static_cast<std::uint32_t>(perms & fs::perms::all);
#endif
}

struct Scanner {
  TreeScan scan;

  void problem(std::string_view path, std::string_view reason) {
    scan.problems.push_back(fmt::format("{}: {}", printable(path.empty() ? "." : path), reason));
  }

  void unreadable(std::string_view path, const Error& why) {
    problem(path, why.wrapped("cannot be read: ").text);
    if (scan.os_errno == 0) scan.os_errno = why.os_errno;
  }

  void add_file(const fs::path& source, const std::string& path, const fs::file_status& status) {
    std::error_code ec;
    std::uint64_t size = fs::file_size(source, ec);
    // Opening proves readability before anything is written.
    std::ifstream probe(source, std::ios::binary);
    if (ec || !probe) return unreadable(path, ec ? os_error(ec, OsText::Bare) : os_error(errno, OsText::Bare));
    scan.entries.push_back({path, EntryKind::file, source, permission_bits(status.permissions(), false), size, {}});
  }

  void add_link(const fs::path& source, const std::string& path) {
    std::error_code ec;
    fs::path target = fs::read_symlink(source, ec);
    if (ec) return unreadable(path, os_error(ec, OsText::Bare));
    std::string text = utf8_bytes(target);
    if (!is_valid_utf8(text)) return problem(path, "link target is not valid UTF-8");
    if (!link_stays_inside(path, text)) {
      return problem(path, fmt::format("symbolic link points outside the tree: {}", printable(text)));
    }
    scan.entries.push_back({path, EntryKind::symlink, source, 0777, 0, std::move(text)});
  }

  void walk(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return unreadable(prefix, os_error(ec, OsText::Bare));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& source = it->path();
      std::string name = utf8_bytes(source.filename());
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (!is_valid_utf8(name)) {
        problem(path, "name is not valid UTF-8");
        continue;
      }
      if (auto why = sync::windows_name_problem(name)) {
        problem(path, *why);
        continue;
      }
      fs::file_status status = it->symlink_status(ec);
      if (ec) {
        unreadable(path, os_error(ec, OsText::Bare));
        continue;
      }
      switch (status.type()) {
        case fs::file_type::directory:
          scan.entries.push_back({path + "/", EntryKind::directory, source, permission_bits(status.permissions(), true), 0, {}});
          walk(source, path);
          break;
        case fs::file_type::regular:
          add_file(source, path, status);
          break;
        case fs::file_type::symlink:
          add_link(source, path);
          break;
        default:
          problem(path, "not a regular file, directory or symbolic link");
      }
    }
    if (ec) unreadable(prefix, os_error(ec, OsText::Bare));
  }

  // Two paths that a case-insensitive system sees as one would overwrite
  // each other there, and the installation would never match the manifest.
  void find_case_collisions() {
    std::map<std::string, std::string_view> seen;
    for (const auto& e : scan.entries) {
      std::string_view path = e.name;
      if (path.ends_with('/')) path.remove_suffix(1);
      auto [it, inserted] = seen.emplace(sync::fold_case(path), path);
      if (!inserted) problem(path, fmt::format("differs from {} only by letter case", it->second));
    }
  }
};

}  // namespace

std::string printable(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

TreeScan scan_tree(const fs::path& root) {
  Scanner s;
  s.walk(root, "");
  std::sort(s.scan.entries.begin(), s.scan.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  s.find_case_collisions();
  std::sort(s.scan.problems.begin(), s.scan.problems.end());
  return std::move(s.scan);
}

}  // namespace quarnel::publish
