#pragma once
// Test support for synchronisation: a content-delivery server on 127.0.0.1
// whose answers each test shapes, releases packed with `zip` at test time,
// and a recorder for emitted events.
#ifdef _WIN32
#include "support/cdn_http_win.hpp"
#else
#include <httplib.h>
#endif

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "sync/records.hpp"
#include "sys/events.hpp"
#include "support/files.hpp"

namespace quarnel::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
class Connection;
struct HttpRequest;
class LocalServer;
#endif

using testsupport::md5_hex;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// A client release: its files, the archive made of them and the manifest.
struct Release {
  std::map<std::string, std::string> files;
  std::string archive;  // bytes of the ZIP
  Manifest manifest;
  std::string manifest_json() const;
};

Release make_release(const std::map<std::string, std::string>& files, std::string archive_name = "client.zip");

// Writes the release's files below `dir`.
void install_files(const fs::path& dir, const std::map<std::string, std::string>& files);

// Serves "/cdn/manifest.json" and "/cdn/<archive>" on 127.0.0.1.
class Cdn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  Cdn();
  ~Cdn();
  std::string base() const;  // "http://127.0.0.1:PORT/cdn"
  int port() const { return port_; }

  // Serves `release` normally, replacing any fault handlers.
  void publish(const Release& release);
  // Replaces how the manifest or the archive is answered.
  void on_manifest(Handler h);
  void on_archive(Handler h);

  std::atomic<int> manifest_requests{0};
  std::atomic<int> archive_requests{0};
  // Whether Range requests on the archive are answered (206, with `etag`
  // as the validator and If-Range honoured) or ignored (200, whole body).
  std::atomic<bool> ranges{false};
  void set_etag(std::string etag);
  // Body bytes of archive answers that carried a body set by publish().
  std::atomic<std::uint64_t> archive_bytes{0};
  // Each archive request's Range header ("" for none).
  std::vector<std::string> archive_ranges() const;
  std::vector<std::string> archive_targets() const;
  // Each archive request as the server decoded it: path and `hash` value.
  std::vector<std::pair<std::string, std::string>> archive_paths() const;
  std::vector<std::string> manifest_cache_control() const;

 private:
#ifdef _WIN32
  // The plain-socket test server, answering as cpp-httplib would (cdn_win.cpp).
  void serve(const HttpRequest& request, Connection& connection);
  std::unique_ptr<LocalServer> server_;
#else
  httplib::Server server_;
  std::thread thread_;
#endif
  int port_ = 0;
  mutable std::mutex mutex_;
  Handler manifest_;
  Handler archive_;
  std::vector<std::string> targets_;
  std::vector<std::pair<std::string, std::string>> paths_;
  std::vector<std::string> cache_control_;
  std::vector<std::string> ranges_;
  std::string etag_ = "\"v1\"";
};

struct Event {
  std::string name;
  Json payload;
};

// An application handle whose events are kept for inspection.
class EventLog {
 public:
  AppHandle app();
  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Serves the body in pieces of `chunk` bytes, without a Content-Length.
void serve_chunked(httplib::Response& res, std::string body, std::size_t chunk);

// One HTTP client for a whole test program, as the application keeps one;
// a test fails when it cannot be made.
http::Client& client();

}  // namespace quarnel::testing
