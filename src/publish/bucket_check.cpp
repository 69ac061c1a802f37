/*
 * Checks a published release and the news feed from outside, over HTTP, and collects the findings
 * as levelled lines. check_bucket fetches the manifest first, because the archive's name, hash and
 * size come from it; a failed fetch, a bad status or an invalid manifest ends the run there. Later
 * problems are added to the list without stopping it, so one run reports as many as it can.
 * bucket_usable then reduces the lines to a verdict and format_line makes them printable.
 */
#include "publish/bucket_check.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "sync/records.hpp"
#include "http_probe.hpp"
#include "publish/publish.hpp"

namespace quarnel::publish {

namespace {

// Caches that may keep the manifest longer than this make players wait
// noticeably for a new release.
constexpr std::uint64_t kMaxManifestAge = 60;
// 64 MiB (64 × 1,048,576 = 67,108,864 bytes), passed to the probe for the manifest and for the
// news feed.
constexpr std::size_t kManifestLimit = 64u << 20;

// Upper-case hex digits are refused as well as a wrong length.
bool is_md5_text(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Keys the launcher's inventory can produce: "/"-separated, relative, no
// dot segments, no backslashes.
bool is_inventory_key(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes key.size() so that a trailing slash is caught: for "a/" the first part is
  // "a", start becomes 2, and the second part is empty, which refuses the key. "a//b" fails the
  // same way in the middle.
  while (start <= key.size()) {
    std::size_t end = std::min(key.find('/', start), key.size());
    std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The whole text must be a number that fits 64 bits: "", "12a" and an overflowing figure all give
// nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The value of `name=N` among the directives, if present.
std::optional<std::uint64_t> directive_seconds(std::string_view cc, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = cc.find(name, pos)) != std::string_view::npos) {
    // The name must begin a directive, so "max-age" is not taken from the middle of a longer name
    // such as "x-max-age=5".
    bool starts = pos == 0 || cc[pos - 1] == ' ' || cc[pos - 1] == ',';
    std::size_t after = pos + name.size();
    if (starts && after < cc.size() && cc[after] == '=') {
      std::string_view rest = cc.substr(after + 1);
      std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
      // The first match with an equals sign decides. In "max-age=60, public" the digits are "60";
      // a value that does not start with a digit leaves them empty and gives nothing.
      return parse_u64(digits);
    }
    pos = after;
  }
  return std::nullopt;
}

// The name is looked up as given; callers in this file pass it in lower case.
std::optional<std::string> header(const HttpReply& r, const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

// 206 counts as success, a redirect status does not.
bool success(long status) { return status >= 200 && status <= 299; }

// The headers a cache or a resuming download reads, as an operator checks
// them against the guide.
CheckLine describe_headers(std::string_view what, const HttpReply& r) {
  // Missing headers are shown as "(none)" and the line stays at level ok; judging the values is
  // left to the other checks.
  auto shown = [&](const char* name) { return header(r, name).value_or("(none)"); };
  return {Level::ok, fmt::format("{}: Content-Type {}, ETag {}, Last-Modified {}, Cache-Control {}", what,
                                 shown("content-type"), shown("etag"), shown("last-modified"),
                                 shown("cache-control"))};
}

// Bad file hashes and bad paths are each summed up in one line with a count and the first example,
// so a manifest with thousands of bad entries still gives a short report. Each archive problem
// gets its own line, and the closing ok line appears only when there was none.
void check_manifest_content(const Manifest& m, std::vector<CheckLine>& out) {
  out.push_back({Level::ok, fmt::format("manifest: version {}, {} files", m.version, m.files.size())});
  std::size_t bad_hashes = 0, bad_keys = 0;
  std::string first_hash, first_key;
  for (const auto& [path, entry] : m.files) {
    // The counter is raised only for a bad hash, and its old value of 0 marks the first one, whose
    // path is kept as the example.
    if (!is_md5_text(entry.hash) && bad_hashes++ == 0) first_hash = path;
    if (!is_inventory_key(path) && bad_keys++ == 0) first_key = path;
  }
  if (bad_hashes > 0) {
    out.push_back({Level::error, fmt::format("manifest: {} file hashes are not 32 lowercase hex digits (e.g. `{}`); "
                                             "those files never count as installed", bad_hashes, first_hash)});
  }
  if (bad_keys > 0) {
    out.push_back({Level::error, fmt::format("manifest: {} paths can never match an installed file (e.g. `{}`)",
                                             bad_keys, first_key)});
  }
  const ArchiveEntry& a = m.archive;
  bool archive_ok = true;
  // A returned text is the reason the name is refused; no text means the name is acceptable.
  if (auto why = archive_name_problem(a.name)) {
    out.push_back({Level::error, fmt::format("manifest: archive name `{}`: {}", a.name, *why)});
    archive_ok = false;
  }
  if (!is_md5_text(a.hash)) {
    out.push_back({Level::error, fmt::format("manifest: archive hash `{}` is not 32 lowercase hex digits; "
                                             "every download would fail its hash check", a.hash)});
    archive_ok = false;
  }
  if (a.size == 0) {
    out.push_back({Level::error, "manifest: archive size is 0"});
    archive_ok = false;
  }
  if (archive_ok) {
    out.push_back({Level::ok, fmt::format("manifest: archive {}, {} bytes, md5 {}", a.name, a.size, a.hash)});
  }
}

// Compares the size the server announces with the manifest's, without fetching the whole archive.
// HEAD is tried first; the fallback asks for a single byte.
void check_archive(std::string_view base, const ArchiveEntry& a, std::vector<CheckLine>& out) {
  std::string url = fmt::format("{}/{}?hash={}", base, a.name, a.hash);
  auto reply = http_probe(url, "HEAD", {}, 0);
  bool ranged = false;
  // A server may refuse HEAD with one of these statuses and still serve GET, so they are not yet a
  // failure. Others, such as 404, go straight to the status check below.
  if (reply && (reply->status == 400 || reply->status == 403 || reply->status == 405 || reply->status == 501)) {
    out.push_back({Level::ok, fmt::format("archive: HEAD answered HTTP {}; checking with a ranged GET", reply->status)});
    reply = http_probe(url, "GET", {"Range: bytes=0-0"}, 1);
    ranged = true;
  }
  if (!reply) {
    out.push_back({Level::error, fmt::format("archive: cannot fetch {}: {}", url, reply.error())});
    return;
  }
  if (!success(reply->status)) {
    out.push_back({Level::error, fmt::format("archive: HTTP {} from {}", reply->status, url)});
    return;
  }
  out.push_back(describe_headers("archive", *reply));
  std::optional<std::uint64_t> length;
  std::string source = "Content-Length";
  if (ranged && reply->status == 206) {
    // "bytes 0-0/TOTAL" carries the whole length.
    auto range = header(*reply, "content-range");
    // "bytes 0-0/5000" gives 5000. A total of "*" is no number, so length stays empty and the
    // warning below follows.
    if (range && range->find('/') != std::string::npos) length = parse_u64(range->substr(range->find('/') + 1));
    source = "Content-Range total";
  } else if (auto cl = header(*reply, "content-length")) {
    // Also used when the ranged GET was answered with 200: the server then ignored the range, and
    // Content-Length describes the whole archive.
    length = parse_u64(*cl);
  }
  // Covers a header that is absent as well as one that does not parse as a number.
  if (!length) {
    out.push_back({Level::warning, fmt::format("archive: HTTP {} from {} without a {}; the size is checked only after "
                                               "the download", reply->status, url, source)});
  } else if (*length != a.size) {
    out.push_back({Level::error, fmt::format("archive: {} is {} but the manifest's archive.size is {}; every download "
                                             "would fail its check", source, *length, a.size)});
  } else {
    out.push_back({Level::ok, fmt::format("archive: HTTP {} from {}, {} {} as the manifest says", reply->status, url,
                                          source, *length)});
  }
}

// Updates fetch only the entries that changed, and a cut download goes on
// where it stopped, when the server answers Range on the archive and names
// its version; without either a player still gets the whole archive.
void check_ranges(std::string_view base, const ArchiveEntry& a, std::vector<CheckLine>& out) {
  // Byte 1, the one requested below, exists only from a size of 2 on.
  if (a.size < 2) return;
  std::string url = fmt::format("{}/{}?hash={}", base, a.name, a.hash);
  // Asks for the second byte, not the first, so the answer shows that the server honours an
  // offset. For an archive of 500 bytes the expected header is "bytes 1-1/500".
  auto reply = http_probe(url, "GET", {"Range: bytes=1-1"}, 1);
  if (!reply || !success(reply->status)) return;  // already reported by the archive check
  auto range = header(*reply, "content-range");
  std::string expected = fmt::format("bytes 1-1/{}", a.size);
  // The order matters: Content-Range means something only in a 206 answer, and the validators
  // matter only once the range itself is right. The first shortfall is the one reported, as a
  // warning, since a full download still works.
  if (reply->status != 206) {
    out.push_back({Level::warning, fmt::format("archive: Range requests are ignored (HTTP {}); every update downloads "
                                               "the whole archive and a cut download starts again", reply->status)});
  } else if (!range || *range != expected) {
    out.push_back({Level::warning, fmt::format("archive: Range answered with Content-Range `{}`, not `{}`; the launcher "
                                               "will download the whole archive", range.value_or(""), expected)});
  } else if (!header(*reply, "etag") && !header(*reply, "last-modified")) {
    // One of the two is enough, as either can tell whether the archive is still the same version
    // when a download goes on.
    out.push_back({Level::warning, "archive: Range requests are answered (HTTP 206) but without an ETag or "
                                   "Last-Modified; a cut download starts again from zero"});
  } else {
    out.push_back({Level::ok, "archive: Range requests are answered (HTTP 206); updates fetch only the changed "
                              "entries and cut downloads resume"});
  }
}

}  // namespace

// Judges how long caches may keep the manifest. has_expires only changes the wording when
// Cache-Control is absent; an Expires header does not lift the warning.
CheckLine check_manifest_caching(const std::optional<std::string>& cache_control, bool has_expires) {
  if (!cache_control) {
    return {Level::warning, fmt::format("manifest: no Cache-Control{}; caches may serve an old release "
                                        "(send `Cache-Control: no-cache`)", has_expires ? " but an Expires" : "")};
  }
  std::string cc = *cache_control;
  // Directive names are case-insensitive, so the search runs on a lower-cased copy while the
  // messages quote the header as it was sent.
  std::transform(cc.begin(), cc.end(), cc.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (cc.find("no-cache") != std::string::npos || cc.find("no-store") != std::string::npos) {
    return {Level::ok, fmt::format("manifest: Cache-Control `{}` keeps caches from serving an old release", *cache_control)};
  }
  // Shared caches obey s-maxage over max-age.
  auto age = directive_seconds(cc, "s-maxage");
  // Consulted only when s-maxage gave no number. "max-age=30, s-maxage=300" is therefore judged by
  // 300 and warned about, although 30 alone would pass.
  if (!age) age = directive_seconds(cc, "max-age");
  if (!age) {
    return {Level::warning, fmt::format("manifest: Cache-Control `{}` sets no lifetime; caches may guess one "
                                        "(send `no-cache`)", *cache_control)};
  }
  // Exactly 60 seconds still passes.
  if (*age > kMaxManifestAge) {
    return {Level::warning, fmt::format("manifest: Cache-Control `{}` lets caches serve an old release for up to {} s "
                                        "(send `no-cache`)", *cache_control, *age)};
  }
  return {Level::ok, fmt::format("manifest: Cache-Control `{}` keeps a cached copy at most {} s", *cache_control, *age)};
}

std::vector<CheckLine> check_bucket(std::string_view base) {
  std::vector<CheckLine> out;
  std::string url = fmt::format("{}/manifest.json", base);
  auto reply = http_probe(url, "GET", {"Cache-Control: no-store"}, kManifestLimit);
  if (!reply) {
    out.push_back({Level::error, fmt::format("manifest: cannot fetch {}: {}", url, reply.error())});
    return out;
  }
  if (!success(reply->status)) {
    out.push_back({Level::error, fmt::format("manifest: HTTP {} from {}", reply->status, url)});
    return out;
  }
  out.push_back({Level::ok, fmt::format("manifest: HTTP {} from {}, {} bytes", reply->status, url, reply->body.size())});
  out.push_back(describe_headers("manifest", *reply));
  // The headers are judged before the body is parsed, so caching advice appears even for an
  // invalid manifest.
  out.push_back(check_manifest_caching(header(*reply, "cache-control"), header(*reply, "expires").has_value()));
  auto manifest = parse_manifest_text(reply->body);
  if (!manifest) {
    out.push_back({Level::error, fmt::format("manifest: invalid: {}", manifest.error())});
    return out;
  }
  check_manifest_content(*manifest, out);
  check_archive(base, manifest->archive, out);
  // Runs after check_archive because it stays silent on a failed request and relies on that check
  // to have reported it.
  check_ranges(base, manifest->archive, out);
  return out;
}

// Checks that the launcher's window, which is bound by the browser's cross-origin rules, could
// read the feed. A wrong origin header does not end the check, so the body is examined too and one
// run can report both.
std::vector<CheckLine> check_news_feed(std::string_view api_url) {
  std::vector<CheckLine> out;
  std::string url = fmt::format("{}/launcher/news.php", api_url);
  // Sends the window's origin as a browser would, since a server may add
  // Access-Control-Allow-Origin only to requests that carry an Origin.
  auto reply = http_probe(url, "GET", {fmt::format("Origin: {}", kPageOrigin)}, kManifestLimit);
  if (!reply) {
    out.push_back({Level::error, fmt::format("news: cannot fetch {}: {}", url, reply.error())});
    return out;
  }
  if (!success(reply->status)) {
    out.push_back({Level::error, fmt::format("news: HTTP {} from {}", reply->status, url)});
    return out;
  }
  auto allowed = header(*reply, "access-control-allow-origin");
  if (!allowed) {
    // The comparison is exact, as in a browser: the header must be "*" or the very origin,
    // including scheme and port.
    out.push_back({Level::error, fmt::format("news: {} sends no Access-Control-Allow-Origin; the window may not read "
                                             "it and shows \"No news available.\"", url)});
  } else if (*allowed != "*" && *allowed != kPageOrigin) {
    out.push_back({Level::error, fmt::format("news: Access-Control-Allow-Origin `{}` from {} admits neither `*` nor "
                                             "the window's origin {}; the window shows \"No news available.\"",
                                             *allowed, url, kPageOrigin)});
  } else {
    out.push_back({Level::ok, fmt::format("news: HTTP {} from {}, Access-Control-Allow-Origin `{}` lets the window "
                                          "read it", reply->status, url, *allowed)});
  }
  // With exceptions turned off, a body that does not parse becomes a discarded value, which is not
  // an array, so broken JSON and a wrong top-level type share the error below.
  Json items = Json::parse(reply->body, nullptr, false);
  if (!items.is_array()) {
    out.push_back({Level::error, fmt::format("news: {} is not a JSON array; the window shows \"No news available.\"",
                                             url)});
  }
  return out;
}

std::string format_line(const CheckLine& line) {
  const char* level = line.level == Level::ok ? "ok" : line.level == Level::warning ? "warning" : "error";
  return fmt::format("{}: {}", level, line.text);
}

// Warnings do not make a bucket unusable, and an empty list counts as usable.
bool bucket_usable(const std::vector<CheckLine>& lines) {
  return std::none_of(lines.begin(), lines.end(), [](const CheckLine& l) { return l.level == Level::error; });
}

}  // namespace quarnel::publish
