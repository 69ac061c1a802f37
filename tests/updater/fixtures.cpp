/*
 * Helpers for tests that need real signatures, archives and HTTPS: they shell out to minisign and
 * openssl, build tar.gz data in memory and serve canned replies on loopback. Key, signature and
 * certificate steps go through run_command, and a non-zero status becomes an exception with the
 * captured output. The server takes its certificate from the test PKI, which is generated on first
 * use. Its handler runs off the test's thread, so routes and the request log are shared under one
 * mutex.
 */
#include "updater/fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace quarnel::test {

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  // pclose returns a wait status, not an exit code, so it has to be decoded. A shell that did not
  // exit normally gives -1, which callers testing for non-zero also treat as failure.
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void write_file(const fs::path& path, const std::string& content, fs::perms perms) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // permissions change, and a mode without write access cannot block this write.
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes. Afterwards zero, one or two bytes remain.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the unsigned char casts, bytes from 0x80 up could sign-extend and overwrite the
    // other bytes' bits.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left give three characters and one pad: "Ma" is 0x4D6100 here, whose top three
    // 6-bit groups 19, 22 and 4 yield "TWE=".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string MinisignKeyPair::public_b64() const { return base64(read_file(public_key)); }

MinisignKeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  MinisignKeyPair pair{dir / (name + ".pub"), dir / (name + ".key")};
  // -W creates the secret key without a password, so neither this call nor later signing stops at
  // a prompt. The single quotes mean the paths must not contain one themselves.
  auto r = run_command(fmt::format("minisign -G -W -p '{}' -s '{}'", pair.public_key.string(),
                                   pair.secret_key.string()));
  if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.output);
  return pair;
}

std::string sign(const MinisignKeyPair& key, const fs::path& file, bool legacy,
                 const std::string& trusted_comment) {
  // The two signature formats get different suffixes, so signing one file both ways keeps both
  // results.
  fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  auto r = run_command(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}'",
                                   legacy ? "-l" : "", key.secret_key.string(), file.string(),
                                   sig.string(), trusted_comment));
  if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.output);
  return base64(read_file(sig));
}

std::string make_targz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive hands over compressed blocks through this callback, which appends them to `out`;
  // returning n reports the whole block as consumed.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, std::size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it must be set before archive_write_header.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Hardlink:
        // A hard link is a regular entry with a link target; it gets no size and no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the archive's end and flushes the gzip stream into `out`, so it must precede
  // the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

const TestPki& test_pki() {
  // Static, so the certificate files last as long as the process and every server can load them.
  static TempDir dir;
  static const TestPki pki = [] {
    TestPki p{dir.path() / "ca.pem", dir.path() / "server.pem", dir.path() / "server.key"};
    const std::string d = dir.path().string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The server is reached by address, and clients match an IP address against the subjectAltName
    // entry.
    write_file(dir.path() / "ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    const std::string script = fmt::format(
        "cd '{0}' && openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Quarnel Test CA' && "
        "openssl req {1} -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext",
        d, ec);
    auto r = run_command(script);
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.output);
    return p;
  }();
  return pki;
}

struct HttpsServer::Impl {
  httplib::SSLServer server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, HttpReply> routes;
  std::vector<HttpRequest> seen;

  Impl()
      : server(test_pki().server_pem.c_str(), test_pki().server_key.c_str()) {}
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    HttpReply reply{404, "not found", "text/plain", false};
    {
      // The reply is copied out under the lock, which is released before the response is built.
      std::lock_guard lock(impl->mutex);
      HttpRequest seen{req.path, {}};
      for (const auto& [k, v] : req.headers) seen.headers[k] = v;
      impl->seen.push_back(std::move(seen));
      if (auto it = impl->routes.find(req.path); it != impl->routes.end()) reply = it->second;
    }
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    if (reply.chunked) {
      // The provider runs after this handler has returned, so it shares ownership of the body
      // instead of referring to the local reply.
      auto body = std::make_shared<std::string>(reply.body);
      res.set_chunked_content_provider(
          reply.content_type, [body, stall = reply.stall_ms](std::size_t offset, httplib::DataSink& sink) {
            // With a stall set, the first call sends up to 4096 bytes; the next sleeps and returns
            // false, cutting the response off without its final chunk. Without one, a 10000-byte
            // body goes out as 4096, 4096 and 1808 bytes, then done().
            if (stall > 0 && offset > 0) {
              std::this_thread::sleep_for(std::chrono::milliseconds(stall));
              return false;
            }
            if (offset < body->size()) {
              std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
              sink.write(body->data() + offset, n);
            } else {
              sink.done();
            }
            return true;
          });
    } else if (reply.status != 204) {
      res.set_content(reply.body, reply.content_type);
    }
  });
  impl->server.set_keep_alive_max_count(1);  // lets stop() return at once
  // Binding happens before the thread starts, so the port is known and a failure can be thrown
  // from here.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("could not bind the test server");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  // stop() makes the listening call return; the join then ensures the thread is finished with Impl
  // before it is freed.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpsServer::route(const std::string& path, HttpReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(reply);
}

std::string HttpsServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->port, path);
}

std::vector<HttpRequest> HttpsServer::requests() const {
  // Returns a copy taken under the lock, so a test can inspect it while requests still arrive.
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace quarnel::test
