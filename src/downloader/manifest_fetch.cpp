/*
 * Fetches manifest.json under a base address into memory and parses it only after the transfer has
 * succeeded. The two callbacks share locals with the code after the request, which picks the error
 * text from what they recorded.
 */
#include "downloader/manifest_fetch.hpp"

#include <fmt/core.h>

namespace quarnel {

namespace {
// A manifest is small; anything far beyond this is not one.
constexpr std::size_t kMaxManifestBytes = 256u * 1024 * 1024;
}  // namespace

Result<Manifest> fetch_manifest(http::Client& client, const std::string& base) {
  std::string body;
  std::string status_failure;
  http::Request request;
  request.url = fmt::format("{}/manifest.json", base);
  request.headers = {"Cache-Control: no-store"};
  request.on_head = [&](const http::Head& head) -> Result<void> {
    if (!http::is_success(head.status)) {
      status_failure = fmt::format("Manifest fetch failed with status: {}", http::status_text(head.status));
      return fail(status_failure);
    }
    return {};
  };
  request.on_chunk = [&](std::string_view chunk) -> Result<void> {
    // Checked before appending, so body never grows past the limit; exactly 268,435,456 bytes
    // still pass.
    if (body.size() + chunk.size() > kMaxManifestBytes) return fail("response body too large");
    body.append(chunk);
    return {};
  };

  auto sent = http::get(client, request);
  if (!sent) {
    const auto& f = sent.error();
    if (f.kind == http::Failure::Request) return fail(fmt::format("Failed to fetch manifest: {}", f.text));
    // Only on_head fills status_failure, so text here means the status was refused. It must be
    // tested before the fallback below, which would report a 404 as a decoding error.
    if (!status_failure.empty()) return fail(status_failure);
    return fail(fmt::format("Failed to parse manifest: error decoding response body: {}", f.text));
  }
  auto manifest = parse_manifest_text(body);
  if (!manifest) return fail(fmt::format("Failed to parse manifest: {}", manifest.error()));
  return std::move(*manifest);
}

}  // namespace quarnel
