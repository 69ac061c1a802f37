#pragma once
#include <filesystem>
#include <string>

namespace quarnel::test {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command line, capturing standard output (and standard error
// when the line redirects it).
Ran run(const std::string& line);
std::string quote(const fs::path& p);
std::string read_bytes(const fs::path& p);
void write_bytes(const fs::path& p, const std::string& bytes);

// A fresh directory below the system's temporary directory, removed by the
// destructor.
struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace quarnel::test
