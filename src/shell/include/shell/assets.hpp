#pragma once
// The page's files, compiled into the program Brotli-compressed and keyed by
// their absolute path below the page's origin ("/index.html").
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace quarnel::shell {

struct Asset {
  std::string_view path;
  std::string_view compressed;
  std::size_t raw_size = 0;
};

// The table generated at build time from the page's build output.
std::span<const Asset> embedded_assets();

// The first hit of: the path, "{}.html", "{}/index.html", "/index.html".
// Null only when the table has no "/index.html" either.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The content type for a file name, by its extension.
std::string_view content_type(std::string_view path);

// The raw bytes; nothing is cached, each request decompresses anew.
Result<std::string> decompress(const Asset& asset);

// Used by the build-time embedder.
Result<std::string> compress(std::string_view raw);

}  // namespace quarnel::shell
