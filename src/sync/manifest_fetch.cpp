#include "sync/manifest_fetch.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "sync/name_rules.hpp"
#include "sys/md5.hpp"

namespace quarnel {

namespace {
// A manifest is small; anything far beyond this is not one.
constexpr std::size_t kMaxManifestBytes = 256u * 1024 * 1024;
std::atomic<std::size_t> g_limit{kMaxManifestBytes};
// A release whose names this system would change, read as something else or
// fold onto one another is refused before anything is written (Windows;
// every name is a name on POSIX).
Result<void> check_names(const Manifest& manifest) {
  constexpr auto rules = sync::kBuildNameRules;
  if constexpr (rules == sync::NameRules::Posix) return {};
  std::vector<std::string> paths;
  paths.reserve(manifest.files.size());
  for (const auto& [path, entry] : manifest.files) paths.push_back(path);
  std::sort(paths.begin(), paths.end());  // the same report whatever the map's order
  for (const auto& path : paths) {
    if (auto why = sync::name_refusal(path, rules)) {
      return fail(fmt::format("The release cannot be installed on this system: {}", *why), ErrorKind::InvalidInput);
    }
  }
  if (auto why = sync::case_collision(paths, rules)) {
    return fail(fmt::format("The release cannot be installed on this system: {}", *why), ErrorKind::InvalidInput);
  }
  return {};
}

}  // namespace

std::size_t manifest_size_limit() { return g_limit.load(); }
void set_manifest_size_limit_for_tests(std::size_t bytes) { g_limit.store(bytes); }

Result<std::string> fetch_manifest_text(http::Client& client, const std::string& base, std::stop_token stop) {
  const std::size_t limit = manifest_size_limit();
  std::string body;
  std::string status_failure;
  http::Request request;
  request.url = fmt::format("{}/manifest.json", base);
  request.headers = {"Cache-Control: no-store"};
  request.stop = std::move(stop);
  request.on_head = [&](const http::Head& head) -> Result<void> {
    if (!http::is_success(head.status)) {
      status_failure = fmt::format("Manifest fetch failed with status: {}", http::status_text(head.status));
      return fail(status_failure, http::status_kind(head.status));
    }
    if (head.content_length && *head.content_length > limit) {
      return fail("response body too large", ErrorKind::InvalidInput);
    }
    // Megabytes for a large client: growing by doubling would copy them over and over.
    if (head.content_length) body.reserve(static_cast<std::size_t>(*head.content_length));
    return {};
  };
  request.on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (chunk.size() > limit - body.size()) return fail("response body too large", ErrorKind::InvalidInput);
    body.append(chunk);
    return {};
  };

  auto sent = http::get(client, request);
  if (!sent) {
    const auto& f = sent.error();
    if (f.kind == http::Failure::Request) return fail(f.error.wrapped("Failed to fetch manifest: "));
    if (!status_failure.empty()) return fail(f.error);
    return fail(f.error.wrapped("Failed to parse manifest: error decoding response body: "));
  }
  return body;
}

Result<Manifest> parse_fetched_manifest(std::string_view text, std::string digest) {
  auto manifest = parse_manifest_text(text);
  if (!manifest) return fail(std::move(manifest.error()).wrapped("Failed to parse manifest: "));
  manifest->digest = std::move(digest);
  if (auto names = check_names(*manifest); !names) return std::unexpected(std::move(names.error()));
  return std::move(*manifest);
}

std::string manifest_digest(std::string_view text) {
  Md5 md5;
  md5.update(text);
  auto hex = md5.finish();
  return hex ? std::move(*hex) : std::string();
}

Result<Manifest> fetch_manifest(http::Client& client, const std::string& base, std::stop_token stop) {
  auto text = fetch_manifest_text(client, base, std::move(stop));
  if (!text) return fail(std::move(text.error()));
  std::string digest = manifest_digest(*text);
  return parse_fetched_manifest(*text, std::move(digest));
}

}  // namespace quarnel
