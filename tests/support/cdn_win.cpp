// The content server of the synchronisation tests, Windows form: the
// plain-socket test server (tests/net/local_server) answering as the
// cpp-httplib server of cdn.cpp does, and releases packed in the program,
// as the build machine's zip cannot be started under Wine.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>
#include <tuple>

#include "net/http_client.hpp"
#include "net/local_server.hpp"
#include "support/cdn.hpp"
#include "support/zip_writer.hpp"

namespace quarnel::testing {

namespace mini_http {

namespace {

// Changes ASCII letters only, whatever the locale. has_header and get_header_value lower the name
// asked for, but not the stored keys.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool Request::has_header(const std::string& name) const { return headers.contains(lower(name)); }

// An absent header and one present with no value both give an empty string; a caller that must
// tell them apart asks has_header first, as serve does for Range and If-Range.
std::string Request::get_header_value(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Parameter names are matched exactly, case included, unlike header names.
std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Appends without looking for an earlier header of that name, so setting a name twice sends it
// twice.
void Response::set_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  set_header("Content-Type", content_type);
}

// Nothing is produced here: write_response calls the provider later, perhaps several times, so
// what it captures must live until then. The length is that of the whole content, from which a
// range is cut.
void Response::set_content_provider(std::size_t length, const std::string& content_type, ContentProvider p) {
  provided_length = length;
  provider = std::move(p);
  set_header("Content-Type", content_type);
}

// Used by write_response only when no sized provider is set.
void Response::set_chunked_content_provider(const std::string& content_type, ContentProviderWithoutLength p) {
  chunked_provider = std::move(p);
  set_header("Content-Type", content_type);
}

}  // namespace mini_http

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied as it stands. "%2Fa+b" becomes "/a b" with
// plus_is_space, as in a query, and "/a+b" without it, as in a path.
std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// The whole text must be one non-negative number: "12x", "-5" and a value too large for 64 bits
// all fail.
bool parse_number(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// "bytes=a-b, c-, -n" into {first, last} pairs; false when malformed.
bool parse_ranges(std::string_view value, std::vector<std::pair<std::int64_t, std::int64_t>>& out) {
  if (!value.starts_with("bytes=")) return false;
  value.remove_prefix(6);
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view one = value.substr(0, comma);
    // An empty rest after the last comma ends the loop, so a trailing comma is accepted, while an
    // empty item between two commas has no dash and fails.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    auto dash = one.find('-');
    if (dash == std::string_view::npos) return false;
    // -1 marks a side left out: "100-" gives {100, -1} and "-20" gives {-1, 20}. range_in relies
    // on these marks.
    std::int64_t first = -1;
    std::int64_t last = -1;
    if (dash > 0 && !parse_number(one.substr(0, dash), first)) return false;
    if (dash + 1 < one.size() && !parse_number(one.substr(dash + 1), last)) return false;
    // A dash alone names no bytes, and "9-4" runs backwards; both make the whole header malformed.
    if (first < 0 && last < 0) return false;
    if (first >= 0 && last >= 0 && last < first) return false;
    out.emplace_back(first, last);
  }
  return !out.empty();
}

httplib::Request to_request(const HttpRequest& raw) {
  httplib::Request req;
  req.method = raw.method;
  req.target = raw.target;
  req.headers = raw.headers;
  std::string_view target = raw.target;
  auto query = target.find('?');
  // The target is split at '?', '&' and '=' before anything is decoded, so an escaped separator
  // such as %26 stays part of its name or value.
  req.path = decode(target.substr(0, query), false);
  if (query != std::string_view::npos) {
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      auto eq = pair.find('=');
      // A name without '=' is kept with an empty value.
      req.params.emplace(decode(pair.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1), true));
    }
  }
  return req;
}

// The offset and length of the one range asked of `size` bytes, its last
// byte kept inside them.
std::pair<std::uint64_t, std::uint64_t> range_in(const std::pair<std::int64_t, std::int64_t>& r, std::uint64_t size) {
  // A first of -1 asks for the last r.second bytes. Of 10 bytes, "-4" gives {6, 4} and "-20" gives
  // {0, 10}.
  if (r.first < 0) {
    const auto n = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(r.second));
    return {size - n, n};
  }
  const auto from = static_cast<std::uint64_t>(r.first);
  // Length 0 tells the caller that the range cannot be met. Returning here also keeps size - 1
  // below from wrapping around when size is 0.
  if (from >= size) return {from, 0};
  // Of 10 bytes, "8-20" ends at byte 9 and gives {8, 2}.
  const std::uint64_t last = r.second < 0 ? size - 1 : std::min<std::uint64_t>(size - 1, r.second);
  return {from, last - from + 1};
}

// Writes `res` as cpp-httplib's server does for a routed request.
void write_response(const httplib::Request& req, httplib::Response& res, Connection& connection) {
  // -1 means that the handler chose no status. This comes before the range is worked out, as a
  // range outside the content must still be able to turn it into 416.
  if (res.status == -1) res.status = req.ranges.empty() ? 200 : 206;
  const bool one_range = req.ranges.size() == 1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  const bool chunked = !res.provider && res.chunked_provider != nullptr;
  if (res.provider && res.provided_length > 0) {
    length = res.provided_length;
    if (one_range) {
      // For 1000 bytes, "bytes=900-" gives offset 900 and length 100, and the header reads "bytes
      // 900-999/1000".
      std::tie(offset, length) = range_in(req.ranges.front(), res.provided_length);
      if (length == 0) {
        res.status = 416;
      } else {
        res.set_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", offset, offset + length - 1, res.provided_length));
      }
    }
  } else if (!chunked) {
    const std::uint64_t size = res.body.size();
    if (one_range && size > 0) {
      std::tie(offset, length) = range_in(req.ranges.front(), size);
      if (length == 0) {
        res.status = 416;
        res.body.clear();
      } else {
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
        // The body is now the slice itself, so its new size becomes the Content-Length and the
        // last branch below sends it whole, without the offset.
        res.body = res.body.substr(offset, length);
      }
    }
    length = res.body.size();
  }

  std::string head = fmt::format("HTTP/1.1 {}\r\n", http::status_text(res.status));
  for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", length);
  head += "Connection: close\r\n\r\n";
  // A HEAD answer keeps the Content-Length that a GET would have, but no body may follow it.
  if (!connection.send(head) || req.method == "HEAD" || res.status == 416) return;

  bool ok = true;
  httplib::DataSink sink;
  // ok stays false after the first failed send, which stops further writes and ends the loops
  // below.
  sink.is_writable = [&] { return ok && connection.open(); };
  if (chunked) {
    bool more = true;
    // Each write becomes one chunk, its size in hexadecimal: 300 bytes go out after "12c". An
    // empty write sends nothing, as a chunk of size zero would end the body.
    sink.write = [&](const char* data, std::size_t size) {
      if (ok && size > 0) ok = connection.send(fmt::format("{:x}\r\n", size)) && connection.send({data, size}) &&
                               connection.send("\r\n");
      offset += size;
      return ok;
    };
    // The provider must call done to finish; until then the loop keeps asking it for more.
    sink.done = [&] {
      more = false;
      if (ok) ok = connection.send("0\r\n\r\n");
    };
    while (more && ok && connection.open()) {
      // A provider that returns false leaves the body without its closing zero chunk, so the
      // client can tell that it was cut short.
      if (!res.chunked_provider(static_cast<std::size_t>(offset), sink)) return;
    }
  } else if (res.provider) {
    const std::uint64_t end = offset + length;
    sink.write = [&](const char* data, std::size_t size) {
      if (ok) ok = connection.send({data, size});
      if (ok) offset += size;
      return ok;
    };
    sink.done = [] {};
    // The provider may write less than it is asked for. With 100 bytes due from offset 900, a
    // write of 60 leads to another call for 40 bytes at 960.
    while (offset < end && ok && connection.open()) {
      if (!res.provider(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset), sink)) return;
    }
  } else {
    connection.send(res.body);
  }
}

}  // namespace

namespace {

// A tree walk's order: a folder's files (by name) before its subfolders.
bool walk_order(std::string_view a, std::string_view b) {
  // Compares one path component at a time while both sides are in the same folder. "b.txt" comes
  // before "a/x", since a file precedes a folder whatever their names; two files or two folders go
  // by name.
  for (;;) {
    const auto ea = a.find('/');
    const auto eb = b.find('/');
    const std::string_view sa = a.substr(0, ea);
    const std::string_view sb = b.substr(0, eb);
    const bool file_a = ea == std::string_view::npos;
    const bool file_b = eb == std::string_view::npos;
    if (sa != sb || file_a || file_b) return file_a != file_b ? file_a : sa < sb;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

}  // namespace

Release make_release(const std::map<std::string, std::string>& files, std::string archive_name) {
  // As `zip -r` packs a tree it walks: each folder once, before what it
  // holds.
  std::vector<std::string> paths;
  for (const auto& [path, content] : files) paths.push_back(path);
  std::sort(paths.begin(), paths.end(), walk_order);
  std::vector<testsupport::ZipItem> items;
  std::set<std::string> folders;
  for (const auto& path : paths) {
    const std::string& content = files.at(path);
    // Each slash ends one parent folder: "a/b/c.txt" adds "a/" and "a/b/" before the file, and the
    // set keeps later files from adding them again.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash + 1);
      if (folders.insert(folder).second) items.push_back({folder, {}, 040755, false});
    }
    // An empty file is stored, not deflated.
    items.push_back({path, content, 0100644, !content.empty()});
  }
  Release r;
  r.files = files;
  r.archive = testsupport::zip_archive(items);
  r.manifest.version = 7;
  for (const auto& [path, content] : files) r.manifest.files[path] = ManifestEntry{content.size(), md5_hex(content)};
  // The size and MD5 describe the finished archive, so it must be packed before this entry is
  // filled.
  r.manifest.archive = ArchiveEntry{std::move(archive_name), r.archive.size(), md5_hex(r.archive)};
  return r;
}

Cdn::Cdn() {
  server_ = std::make_unique<LocalServer>(
      [this](const HttpRequest& request, Connection& connection) { serve(request, connection); });
  port_ = server_->port();
}

// The server goes first, while the mutex and handlers that its callback reaches through this still
// exist.
Cdn::~Cdn() { server_.reset(); }

// A malformed Range or another method is answered before any counter or record is touched, so the
// tests' counts leave such requests out.
void Cdn::serve(const HttpRequest& raw, Connection& connection) {
  httplib::Request req = to_request(raw);
  httplib::Response res;
  if (req.has_header("Range") && !parse_ranges(req.get_header_value("Range"), req.ranges)) {
    connection.send(LocalServer::answer(raw, 416, ""));
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    connection.send(LocalServer::answer(raw, 405, ""));
    return;
  }
  if (req.path == "/cdn/manifest.json") {
    ++manifest_requests;
    // The handler is copied under the lock and called after its release, so a slow handler does
    // not hold up other requests that need the mutex.
    Handler h;
    {
      std::lock_guard lock(mutex_);
      cache_control_.push_back(req.get_header_value("Cache-Control"));
      h = manifest_;
    }
    if (h) h(req, res);
    else res.status = 404;
  } else if (req.path.starts_with("/cdn/") && req.path.size() > 5) {
    ++archive_requests;
    Handler h;
    std::string etag;
    {
      std::lock_guard lock(mutex_);
      // The target is recorded as sent, with its query and escapes; the path beside it is decoded.
      targets_.push_back(req.target);
      paths_.emplace_back(req.path, req.get_param_value("hash"));
      ranges_.push_back(req.get_header_value("Range"));
      h = archive_;
      etag = etag_;
    }
    // Cleared ranges make the answer one without Range support, as in cdn.cpp.
    bool if_range_differs = req.has_header("If-Range") && req.get_header_value("If-Range") != etag;
    // An If-Range that differs from the current ETag means the client holds part of other content,
    // so it gets the whole archive with status 200 instead of a range.
    if (!ranges.load() || if_range_differs) req.ranges.clear();
    if (ranges.load()) res.set_header("ETag", etag);
    if (h) h(req, res);
    else res.status = 404;
    // Adds the bytes of the body that the range selects: 100 for "bytes=900-" of 1000. A handler
    // that answers through a provider leaves the body empty and adds nothing here.
    std::uint64_t size = res.body.size();
    if (req.ranges.size() == 1 && size > 0) size = range_in(req.ranges.front(), size).second;
    archive_bytes += size;
  } else {
    connection.send(LocalServer::answer(raw, 404, ""));
    return;
  }
  write_response(req, res, connection);
}

}  // namespace quarnel::testing
