// Helpers of the disk tests: temporary directories, files, tools and trees.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace disktest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

bool have_tool(const std::string& name);
// Runs a shell command; its exit status, or -1 when it did not exit normally.
int run(const std::string& command);
// Runs a shell command and returns its standard output.
std::string capture(const std::string& command);
std::string quote(const fs::path& p);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view data);
std::string md5_hex(std::string_view data);
// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, unsigned seed);

// Writes a ZIP with Python's zipfile. Each entry is "name", data, and the
// Unix mode recorded in the external attributes (0 for none, i.e. a DOS
// entry). Names may be hostile; nothing checks them.
struct PyEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
  bool deflate = false;
};
void python_zip(const fs::path& archive, const std::vector<PyEntry>& entries);

struct Node {
  enum Kind { kFile, kDir, kLink } kind;
  std::string content;  // file bytes or link target
  unsigned mode = 0;    // permission bits (07777); 0 for links
  bool operator==(const Node&) const = default;
};
// Every file, directory and link below root, keyed by relative path.
std::map<std::string, Node> snapshot(const fs::path& root);

}  // namespace disktest
