// Helpers of the tests that work on real files: temporary directories,
// shell tools, file contents and snapshots of trees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh directory below the system's temporary directory, removed with
// everything in it (permissions a test took away are given back first).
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

struct Ran {
  int status = -1;  // -1 when it did not exit normally
  std::string out;
};
// Runs a shell command line, capturing standard output (and standard error
// when the line redirects it).
Ran run_captured(const std::string& line);
// Runs a shell command line; its exit status, or -1.
int run(const std::string& line);
// Runs a shell command line; its standard output.
std::string capture(const std::string& line);
bool have_tool(const std::string& name);
// A certificate authority made for one test (dir/ca.pem) and a server
// certificate it signed for 127.0.0.1 (dir/server.pem, dir/server.key);
// false when openssl failed.
bool make_test_authority(const fs::path& dir);
// Single-quoted for the shell.
std::string quote(const fs::path& p);

std::string read_file(const fs::path& p);
// Creates the parent directories; throws when the file cannot be written.
void write_file(const fs::path& p, std::string_view data);
std::string md5_hex(std::string_view data);
// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, std::uint32_t seed);

struct Node {
  enum Kind { kFile, kDir, kLink } kind;
  std::string content;  // file bytes or link target
  unsigned mode = 0;    // permission bits (07777)
  bool operator==(const Node&) const = default;
};
// Every file, directory and link below root, keyed by relative path.
std::map<std::string, Node> snapshot(const fs::path& root);

}  // namespace testsupport
