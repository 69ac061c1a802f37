// The helpers that differ per system, Windows form. The suites run under
// Wine, where the build machine's shell tools (zip, 7z, zipinfo) cannot be
// started, so no tool is reported present and the cases needing one skip.
#include <gcrypt.h>

#include <random>
#include <stdexcept>

#include "support/files.hpp"

namespace testsupport {

TempDir::TempDir() {
  std::random_device seed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("quarnel-test." + std::to_string(seed()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

Ran run_captured(const std::string&) { return Ran{}; }

int run(const std::string&) { return -1; }

bool have_tool(const std::string&) { return false; }

std::string md5_hex(std::string_view data) {
  unsigned char digest[16];
  gcry_md_hash_buffer(GCRY_MD_MD5, digest, data.data(), data.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace testsupport
