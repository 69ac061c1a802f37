// The helpers that differ per system, POSIX form: shell tools and OpenSSL's
// MD5.
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/files.hpp"

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quarnel-test.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl, so the path is taken from it only
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// A pipe that cannot be opened leaves status at -1 and the output empty.
Ran run_captured(const std::string& line) {
  Ran r;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), n);
  // Called only after reading to the end, as pclose waits for the command, which could otherwise
  // block on a full pipe.
  int status = ::pclose(pipe);
  r.status = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return r;
}

// A shell ended by a signal has no exit status and gives -1.
int run(const std::string& line) {
  int status = std::system(line.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool have_tool(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1") == 0; }

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // MD5 fills 16 bytes, giving 32 digits, high half first: 0xaf becomes "af".
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool make_test_authority(const fs::path& dir) {
  write_file(dir / "san.ext", "subjectAltName=IP:127.0.0.1\n");
  const std::string d = quote(dir);
  return run("cd " + d +
             " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quarnel-test-ca -keyout ca.key"
             " -out ca.pem >/dev/null 2>&1"
             " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr"
             " >/dev/null 2>&1"
             " && openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
             " -extfile san.ext -out server.pem >/dev/null 2>&1") == 0;
}

}  // namespace testsupport
