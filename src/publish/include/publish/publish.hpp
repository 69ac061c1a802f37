#pragma once
// Releasing a client: the archive of a whole tree and the manifest that
// describes it, reproducibly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/records.hpp"
#include "sys/result.hpp"
#include "publish/zip_writer.hpp"

namespace quarnel::publish {

struct PublishOptions {
  std::filesystem::path client_dir;
  std::filesystem::path out_dir;
  Method method = Method::deflate;
  std::string archive_name = "client.zip";
  // Without one: 1, or the previous manifest's version in OUT_DIR when the
  // archive is unchanged, or that version plus one when it changed.
  std::optional<std::uint32_t> version;
};

[[nodiscard]] Result<Method> parse_method(std::string_view text);

// Why `name` cannot be the archive's name, or nothing.
std::optional<std::string> archive_name_problem(std::string_view name);

// Writes OUT_DIR/{archive_name} and then OUT_DIR/manifest.json. A tree the
// launcher could not install faithfully is refused before anything is
// written; the error then holds one line per problem.
[[nodiscard]] Result<Manifest> publish_client(const PublishOptions& options);

// The manifest as written: two-space indentation, `files` sorted by path,
// ending with a newline.
std::string manifest_text(const Manifest& manifest);

}  // namespace quarnel::publish
