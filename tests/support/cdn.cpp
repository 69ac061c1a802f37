/*
 * Packs releases with zip and runs the content server that tests download them from. The
 * constructor registers a manifest route and an archive route, binds a free port and listens on a
 * thread of its own until the destructor stops it. Each route records the request, then runs the
 * handler the test has set, or answers 404 without one. The lock guards handlers and records,
 * which the test and server threads share.
 */
#include "support/cdn.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace quarnel::testing {

namespace {
// Test servers are local; a proxy from the environment must not get them.
const bool kNoProxy = [] {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  return true;
}();
}  // namespace

Release make_release(const std::map<std::string, std::string>& files, std::string archive_name) {
  TempDir work;
  install_files(work.path() / "src", files);
  // With no files at all install_files() creates nothing, yet the cd below needs the folder.
  fs::create_directories(work.path() / "src");
  // The archive is written beside src, not in it, so it cannot pack itself.
  std::string command = "cd '" + (work.path() / "src").string() + "' && zip -qrX ../a.zip . >/dev/null";
  if (std::system(command.c_str()) != 0) std::abort();
  Release r;
  r.files = files;
  r.archive = read_file(work.path() / "a.zip");
  r.manifest.version = 7;
  for (const auto& [path, content] : files) r.manifest.files[path] = ManifestEntry{content.size(), md5_hex(content)};
  r.manifest.archive = ArchiveEntry{std::move(archive_name), r.archive.size(), md5_hex(r.archive)};
  return r;
}

Cdn::Cdn() {
  server_.Get(R"(/cdn/manifest\.json)", [this](const httplib::Request& req, httplib::Response& res) {
    ++manifest_requests;
    Handler h;
    {
      std::lock_guard lock(mutex_);
      cache_control_.push_back(req.get_header_value("Cache-Control"));
      h = manifest_;
    }
    if (h) h(req, res);
    else res.status = 404;
  });
  // This pattern also matches manifest.json; the server tries routes in the order they were added,
  // so the manifest route must come first.
  server_.Get(R"(/cdn/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    ++archive_requests;
    Handler h;
    std::string etag;
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      paths_.emplace_back(req.path, req.get_param_value("hash"));
      ranges_.push_back(req.get_header_value("Range"));
      // The handler is copied under the lock but runs after it is released, so it may itself call
      // methods that take the lock.
      h = archive_;
      etag = etag_;
    }
    // The server applies a request's ranges after the handler; clearing
    // them makes it answer like one without Range support.
    auto& asked = const_cast<httplib::Request&>(req).ranges;
    bool if_range_differs = req.has_header("If-Range") && req.get_header_value("If-Range") != etag;
    if (!ranges.load() || if_range_differs) asked.clear();
    if (ranges.load()) res.set_header("ETag", etag);
    if (h) h(req, res);
    else res.status = 404;
    std::uint64_t size = res.body.size();
    if (asked.size() == 1 && size > 0) {
      auto [first, last] = asked.front();
      // Of 100 bytes, a request for the last 30 arrives as {-1, 30} and counts 70 to 100; {20, 49}
      // counts 30 bytes, {90, -1} counts 10, and a start at 120 counts none.
      std::uint64_t from = first < 0 ? size - std::min<std::uint64_t>(size, last) : first;
      std::uint64_t to = first < 0 || last < 0 ? size : std::min<std::uint64_t>(size, last + 1);
      size = to > from ? to - from : 0;
    }
    archive_bytes += size;
  });
  // One request per connection: an idle kept-alive connection would hold
  // the server's shutdown for its whole keep-alive time.
  server_.set_keep_alive_max_count(1);
  // Binding comes before the thread starts, so the port is known when the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Cdn::~Cdn() {
  // Listening ends only after the stop, so joining first would wait forever.
  server_.stop();
  thread_.join();
}

}  // namespace quarnel::testing
