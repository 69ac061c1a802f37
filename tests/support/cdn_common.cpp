// The content server's side that does not depend on which server answers:
// releases, handlers, what was asked, the event log and the client, shared by
// cdn.cpp (cpp-httplib) and cdn_win.cpp (the plain-socket server).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "net/http_client.hpp"
#include "support/cdn.hpp"

namespace quarnel::testing {

// Built from the manifest at each call, so a test can change the manifest first and publish the
// changed one.
std::string Release::manifest_json() const { return to_json(manifest).dump(); }

void install_files(const fs::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) write_file(dir / path, content);
}

std::string Cdn::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cdn"; }

// The handlers keep their own copies of the texts, so the release may go away after this call.
// Counters, recorded requests and the ETag carry on from before.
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

// An empty handler makes the manifest route answer 404.
void Cdn::on_manifest(Handler h) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(h);
}

void Cdn::on_archive(Handler h) {
  std::lock_guard lock(mutex_);
  archive_ = std::move(h);
}

// Returns a copy made under the lock, because the server thread may add a request while the test
// reads the list.
std::vector<std::string> Cdn::archive_targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::vector<std::pair<std::string, std::string>> Cdn::archive_paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

// The value is sent and compared with If-Range exactly as given, so it includes its own double
// quotes, as in "v1".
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

// The callback holds a pointer to this log, so the log must outlive the handle and its copies.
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
  // Works on the copy from events(), which takes the lock itself; holding the lock here as well
  // would deadlock.
  for (auto& e : events()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void serve_chunked(httplib::Response& res, std::string body, std::size_t chunk) {
  // The provider runs after the handler has returned, so it shares ownership of the body instead
  // of referring to the parameter.
  auto data = std::make_shared<std::string>(std::move(body));
  res.set_chunked_content_provider("application/zip", [data, chunk](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= data->size()) {
      sink.done();
      return true;
    }
    // A body of 10 bytes in chunks of 4 goes out as 4, 4 and 2 bytes; the call at offset 10 then
    // ends the answer. The chunk size must be above zero, or the offset would never advance.
    std::size_t n = std::min(chunk, data->size() - offset);
    return sink.write(data->data() + offset, n);
  });
}

http::Client& client() {
  // Made on the first call and kept, so a failure is kept too. There is then no client to refer
  // to, which is why the program ends after recording the failure.
  static auto made = http::make_client();
  if (!made) {
    ADD_FAILURE() << "no HTTP client: " << made.error().text;
    std::abort();
  }
  return **made;
}

}  // namespace quarnel::testing
