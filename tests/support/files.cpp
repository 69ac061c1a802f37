/*
 * Creates, reads and compares real files for the tests, and clears temporary trees away
 * afterwards. snapshot reads each regular file through read_file, so two trees can be compared as
 * maps of type, content and mode.
 */
#include "support/files.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::~TempDir() {
  std::error_code ec;
  // A folder is visited before the walk enters it, so its permissions return in time. Links are
  // passed over, as changing permissions would reach their targets. Error codes keep the
  // destructor from throwing.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string capture(const std::string& line) { return run_captured(line).out; }

// A quote inside the path closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view data) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The standard fixes mt19937's sequence, so a seed gives the same bytes on every system.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Through std::filesystem, whose permissions are the mode bits on POSIX
// systems and what Windows can say of them there.
std::map<std::string, Node> snapshot(const fs::path& root) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).generic_string();
    // Does not follow links, so a link to a folder is recorded as a link.
    const fs::file_status st = fs::symlink_status(p);
    const unsigned mode = static_cast<unsigned>(st.permissions()) & 07777;
    if (fs::is_symlink(st)) {
      out[rel] = Node{Node::kLink, fs::read_symlink(p).string(), mode};
    } else if (fs::is_directory(st)) {
      out[rel] = Node{Node::kDir, {}, mode};
    } else {
      out[rel] = Node{Node::kFile, read_file(p), mode};
    }
  }
  return out;
}

}  // namespace testsupport
