#pragma once
// Test material made at test time: temporary directories, minisign keys and
// signatures from the minisign tool, tar.gz archives, a test certificate
// authority and a local HTTPS server that trusts nothing but it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace quarnel::test {

namespace fs = std::filesystem;

using testsupport::read_file;
using testsupport::TempDir;

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};
CommandResult run_command(const std::string& command);

void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms(0644));
std::string base64(const std::string& bytes);

// A fresh minisign key pair (made with `minisign -G -W`).
struct MinisignKeyPair {
  fs::path public_key;
  fs::path secret_key;
  std::string public_b64() const;  // Base64 of the .pub file text
};
MinisignKeyPair make_key_pair(const fs::path& dir, const std::string& name);

// Signs `file` with minisign; returns the Base64 of the .minisig text.
std::string sign(const MinisignKeyPair& key, const fs::path& file, bool legacy = false,
                 const std::string& trusted_comment = "timestamp:0\tfile:release.tar.gz");

struct TarEntry {
  std::string name;
  std::string content = {};        // regular files
  enum Kind { File, Dir, Symlink, Hardlink } kind = File;
  std::string link = {};           // symlink or hardlink target
  int mode = 0644;
};
std::string make_targz(const std::vector<TarEntry>& entries);

// The certificate authority and a server certificate for 127.0.0.1, made
// once per test program.
struct TestPki {
  fs::path ca_pem;
  fs::path server_pem;
  fs::path server_key;
};
const TestPki& test_pki();

struct HttpRequest {
  std::string path;
  std::map<std::string, std::string> headers;
};

// What a route answers. `chunked` sends the body without Content-Length.
struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  bool chunked = false;
  // With `chunked`: after the first chunk, send nothing for this long, then drop the connection.
  int stall_ms = 0;
  std::string location = {};  // a Location header, for redirects
};

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  void route(const std::string& path, HttpReply reply);
  std::string url(const std::string& path) const;
  std::vector<HttpRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::test
