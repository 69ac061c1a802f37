#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "publish/bucket_check.hpp"
#include "sys/md5.hpp"

namespace quarnel::test {
namespace {

using publish::CheckLine;
using publish::Level;

std::string md5_of(const std::string& bytes) {
  Md5 md5;
  md5.update(bytes);
  return md5.finish().value();
}

// What the bucket serves; each case bends one thing.
struct Bucket {
  int manifest_status = 200;
  std::string manifest;  // empty: a good one for `archive`
  std::string cache_control = "no-cache";
  int archive_status = 200;
  bool refuse_head = false;
  std::string archive = std::string(1000, 'z');
  bool ranges = true;          // false: Range is ignored (200, whole body)
  std::string etag = "\"e1\"";  // empty: none sent
};

Bucket with(const std::function<void(Bucket&)>& change) {
  Bucket b;
  change(b);
  return b;
}

std::string good_manifest(const std::string& archive, std::uint64_t size) {
  return R"({"version":3,"files":{"a.txt":{"size":6,"hash":"b1946ac92492d2347c6235b4d2611184"}},)"
         R"("archive":{"name":"client.zip","size":)" +
         std::to_string(size) + R"(,"hash":")" + md5_of(archive) + "\"}}";
}

// A loopback server in this process for the duration of one case.
struct Server {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  std::vector<std::string> seen;  // "METHOD path?query cache-control"

  explicit Server(const Bucket& b) {
    http.set_pre_routing_handler([this, b](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        std::string query = req.params.count("hash") ? "?hash=" + req.get_param_value("hash") : "";
        seen.push_back(req.method + " " + req.path + query + " " + req.get_header_value("Cache-Control"));
      }
      if (b.refuse_head && req.method == "HEAD") {
        res.status = 405;
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Get("/client/linux/manifest.json", [b](const httplib::Request&, httplib::Response& res) {
      res.status = b.manifest_status;
      if (!b.cache_control.empty()) res.set_header("Cache-Control", b.cache_control);
      res.set_content(b.manifest.empty() ? good_manifest(b.archive, b.archive.size()) : b.manifest, "application/json");
    });
    http.Get("/client/linux/client.zip", [b](const httplib::Request& req, httplib::Response& res) {
      // The server applies the request's ranges after this handler.
      if (!b.ranges) const_cast<httplib::Request&>(req).ranges.clear();
      if (!b.etag.empty()) res.set_header("ETag", b.etag);
      // Left unset for success, so the server answers a range with 206.
      if (b.archive_status != 200) res.status = b.archive_status;
      if (b.archive_status == 200) res.set_content(b.archive, "application/zip");
    });
    // The launcher's client keeps connections for reuse; a server worker would
    // then sit out its keep-alive wait on stop, seconds per case.
    http.set_keep_alive_max_count(1);
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    http.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/client/linux"; }
};

std::string joined(const std::vector<CheckLine>& lines) {
  std::string s;
  for (const auto& l : lines) s += publish::format_line(l) + "\n";
  return s;
}

bool has_line(const std::vector<CheckLine>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const CheckLine& l) { return publish::format_line(l).starts_with(prefix); });
}

TEST(CheckBucket, GoodBucketPassesAndIsAddressedAsTheLauncherDoes) {
  Bucket b;
  Server server(b);
  auto lines = publish::check_bucket(server.base());
  SCOPED_TRACE(joined(lines));
  EXPECT_TRUE(publish::bucket_usable(lines));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](auto& l) { return l.level != Level::ok; }));
  EXPECT_TRUE(has_line(lines, "ok: archive: HTTP 200 from " + server.base() + "/client.zip?hash=" + md5_of(b.archive) +
                                  ", Content-Length 1000 as the manifest says"));
  std::lock_guard lock(server.mutex);
  ASSERT_EQ(server.seen.size(), 3u);
  EXPECT_EQ(server.seen[0], "GET /client/linux/manifest.json no-store");
  EXPECT_EQ(server.seen[1], "HEAD /client/linux/client.zip?hash=" + md5_of(b.archive) + " ");
  EXPECT_EQ(server.seen[2], "GET /client/linux/client.zip?hash=" + md5_of(b.archive) + " ");
  EXPECT_TRUE(has_line(lines, "ok: archive: Range requests are answered (HTTP 206)"));
}

TEST(CheckBucket, ReportsWhatWouldBreakAPlayer) {
  struct Case {
    const char* what;
    Bucket bucket;
    bool usable;
    std::string line;  // the start of a line that must be there
  };
  const std::string archive(1000, 'z');
  const std::string md5 = md5_of(archive);
  auto manifest = [](Bucket& b, std::string text) { b.manifest = std::move(text); };
  const Case cases[] = {
      {"HEAD refused, ranged GET used", with([](Bucket& b) { b.refuse_head = true; }), true,
       "ok: archive: HTTP 206 from "},
      {"archive missing", with([](Bucket& b) { b.archive_status = 404; }), false, "error: archive: HTTP 404 from "},
      {"archive of another size", with([&](Bucket& b) { manifest(b, good_manifest(archive, 999)); }), false,
       "error: archive: Content-Length is 1000 but the manifest's archive.size is 999"},
      {"other size seen through a ranged GET",
       with([&](Bucket& b) { manifest(b, good_manifest(archive, 999)); b.refuse_head = true; }), false,
       "error: archive: Content-Range total is 1000 but the manifest's archive.size is 999"},
      {"manifest missing", with([](Bucket& b) { b.manifest_status = 404; }), false, "error: manifest: HTTP 404 from "},
      {"manifest not JSON", with([&](Bucket& b) { manifest(b, "<html>"); }), false,
       "error: manifest: invalid: invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {"manifest without archive", with([&](Bucket& b) { manifest(b, R"({"version":1,"files":{}})"); }), false,
       "error: manifest: invalid: missing field `archive`"},
      {"archive name with a path",
       with([&](Bucket& b) {
         manifest(b, R"({"version":1,"files":{},"archive":{"name":"../x.zip","size":1,"hash":"x"}})");
       }),
       false, "error: manifest: invalid: archive name `../x.zip` is not a plain file name"},
      {"archive hash in upper case",
       with([&](Bucket& b) {
         manifest(b, R"({"version":1,"files":{},"archive":{"name":"client.zip","size":1000,)"
                     R"("hash":"B1946AC92492D2347C6235B4D2611184"}})");
       }),
       false, "error: manifest: archive hash `B1946AC92492D2347C6235B4D2611184` is not 32 lowercase hex digits"},
      {"file key with backslashes",
       with([&](Bucket& b) {
         manifest(b, R"({"version":1,"files":{"a\\b":{"size":1,"hash":"b1946ac92492d2347c6235b4d2611184"}},)"
                     R"("archive":{"name":"client.zip","size":1000,"hash":")" + md5 + "\"}}");
       }),
       false, "error: manifest: 1 paths can never match an installed file (e.g. `a\\b`)"},
      {"manifest cached for an hour", with([](Bucket& b) { b.cache_control = "public, max-age=3600"; }), true,
       "warning: manifest: Cache-Control `public, max-age=3600` lets caches serve an old release for up to 3600 s"},
      {"manifest without cache advice", with([](Bucket& b) { b.cache_control = ""; }), true,
       "warning: manifest: no Cache-Control"},
      {"Range ignored", with([](Bucket& b) { b.ranges = false; }), true,
       "warning: archive: Range requests are ignored (HTTP 200); every update downloads the whole archive"},
      {"Range without a validator", with([](Bucket& b) { b.etag.clear(); }), true,
       "warning: archive: Range requests are answered (HTTP 206) but without an ETag or Last-Modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.bucket);
    auto lines = publish::check_bucket(server.base());
    SCOPED_TRACE(joined(lines));
    EXPECT_EQ(publish::bucket_usable(lines), c.usable);
    EXPECT_TRUE(has_line(lines, c.line));
  }
}

TEST(CheckBucket, ServerThatIsNotThere) {
  int port = 0;
  {
    Server gone(Bucket{});
    port = gone.port;
  }
  auto lines = publish::check_bucket("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(publish::format_line(lines[0]).starts_with("error: manifest: cannot fetch http://127.0.0.1:"));
}

TEST(CheckBucket, ManifestCacheAdvice) {
  struct Case {
    std::optional<std::string> cache_control;
    Level level;
  };
  const Case cases[] = {
      {"no-cache", Level::ok},          {"No-Store", Level::ok},
      {"max-age=30", Level::ok},        {"public, max-age=0", Level::ok},
      {"max-age=3600", Level::warning}, {"s-maxage=600, max-age=0", Level::warning},
      {"s-maxage=10, max-age=9999", Level::ok}, {"public", Level::warning},
      {std::nullopt, Level::warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache_control.value_or("(none)"));
    EXPECT_EQ(publish::check_manifest_caching(c.cache_control, false).level, c.level);
  }
}

}  // namespace
}  // namespace quarnel::test
