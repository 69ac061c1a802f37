/*
 * Resolves a requested path to an entry of an asset table, names a content type from the
 * extension, and converts bytes to and from Brotli. find_asset returns a pointer into the caller's
 * table, so the table must outlive it; decompress then takes that entry and checks the output
 * against its recorded raw_size. compress returns only the compressed bytes, so whoever fills a
 * table must record the raw length separately.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/core.h>

namespace quarnel::shell {

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  auto lookup = [&](std::string_view key) -> const Asset* {
    auto it = std::find_if(table.begin(), table.end(), [&](const Asset& a) { return a.path == key; });
    return it == table.end() ? nullptr : &*it;
  };
  // "docs" becomes "/docs", then tries "/docs.html", "/docs/index.html" and finally "/index.html".
  std::string base(path);
  if (!base.starts_with('/')) base.insert(base.begin(), '/');
  if (auto* hit = lookup(base)) return hit;
  if (auto* hit = lookup(base + ".html")) return hit;
  // "/docs/" and "/docs" both name the folder's index document.
  std::string folder = base;
  while (folder.ends_with('/')) folder.pop_back();
  // For "/" the loop leaves an empty folder, so this already looks up "/index.html".
  if (auto* hit = lookup(folder + "/index.html")) return hit;
  return lookup("/index.html");
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".xml", "application/xml"},
  }};
  auto slash = path.rfind('/');
  // The dot is sought in the last segment only, so "/v1.2/readme" has no extension and gets the
  // fallback type.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  // Lower-casing makes "LOGO.PNG" match ".png"; the unsigned char parameter matters because
  // tolower is undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto [suffix, type] : kTypes) {
    if (suffix == ext) return type;
  }
  return "application/octet-stream";
}

Result<std::string> decompress(const Asset& asset) {
  std::string raw(asset.raw_size, '\0');
  std::size_t size = raw.size();
  auto status = BrotliDecoderDecompress(
      asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
      &size, reinterpret_cast<std::uint8_t*>(raw.data()));
  // size goes in as the buffer's capacity and comes back as the bytes written, so a stream shorter
  // than raw_size fails even when Brotli reports success.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.raw_size) {
    return fail(fmt::format("failed to decompress {}", asset.path));
  }
  return raw;
}

Result<std::string> compress(std::string_view raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  // Brotli gives a bound of 0 when its size calculation overflows.
  if (out.empty()) out.resize(raw.size() + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

}  // namespace quarnel::shell
