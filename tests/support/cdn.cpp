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

std::string Release::manifest_json() const { return to_json(manifest).dump(); }

Release make_release(const std::map<std::string, std::string>& files, std::string archive_name) {
  TempDir work;
  install_files(work.path() / "src", files);
  fs::create_directories(work.path() / "src");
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

void install_files(const fs::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) write_file(dir / path, content);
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
  server_.Get(R"(/cdn/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    ++archive_requests;
    Handler h;
    std::string etag;
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      paths_.emplace_back(req.path, req.get_param_value("hash"));
      ranges_.push_back(req.get_header_value("Range"));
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
      std::uint64_t from = first < 0 ? size - std::min<std::uint64_t>(size, last) : first;
      std::uint64_t to = first < 0 || last < 0 ? size : std::min<std::uint64_t>(size, last + 1);
      size = to > from ? to - from : 0;
    }
    archive_bytes += size;
  });
  // One request per connection: an idle kept-alive connection would hold
  // the server's shutdown for its whole keep-alive time.
  server_.set_keep_alive_max_count(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Cdn::~Cdn() {
  server_.stop();
  thread_.join();
}

std::string Cdn::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cdn"; }

void Cdn::publish(const Release& release) {
  std::string manifest = release.manifest_json();
  std::string archive = release.archive;
  on_manifest([manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  on_archive([archive](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/zip");
  });
}

void Cdn::on_manifest(Handler h) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(h);
}

void Cdn::on_archive(Handler h) {
  std::lock_guard lock(mutex_);
  archive_ = std::move(h);
}

std::vector<std::string> Cdn::archive_targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::vector<std::pair<std::string, std::string>> Cdn::archive_paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void Cdn::set_etag(std::string etag) {
  std::lock_guard lock(mutex_);
  etag_ = std::move(etag);
}

std::vector<std::string> Cdn::archive_ranges() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

std::vector<std::string> Cdn::manifest_cache_control() const {
  std::lock_guard lock(mutex_);
  return cache_control_;
}

AppHandle EventLog::app() {
  return AppHandle{[this](const std::string& name, const std::string& payload) {
                     std::lock_guard lock(mutex_);
                     events_.push_back(Event{name, Json::parse(payload)});
                   },
                   {}};
}

std::vector<Event> EventLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> EventLog::named(std::string_view name) const {
  std::vector<Event> out;
  for (auto& e : events()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void serve_chunked(httplib::Response& res, std::string body, std::size_t chunk) {
  auto data = std::make_shared<std::string>(std::move(body));
  res.set_chunked_content_provider("application/zip", [data, chunk](size_t offset, httplib::DataSink& sink) {
    if (offset >= data->size()) {
      sink.done();
      return true;
    }
    std::size_t n = std::min(chunk, data->size() - offset);
    return sink.write(data->data() + offset, n);
  });
}

http::Client& client() {
  static auto made = http::make_client();
  if (!made) {
    ADD_FAILURE() << "no HTTP client: " << made.error().text;
    std::abort();
  }
  return **made;
}

}  // namespace quarnel::testing
