// quarnelctl publish CLIENT_DIR OUT_DIR [--method deflate|store|zstd]
//   [--archive-name NAME] [--version N] [--chunk-threshold BYTES]
//   [--chunker-version N] [--force]
// Writes the archive (default name client.zip, Deflate) and manifest.json for
// a release; refuses a tree the launcher could not install faithfully, an
// empty one, and (without --force) one that removes more than half of the
// previous release's files or a client executable the configuration names:
// one line per problem on standard error, exit 1. Against a previous
// release it first says what changes. Without --version the release
// number is 1, or that of OUT_DIR's previous manifest when the archive is
// byte for byte the same, or that number plus one when it changed.
#include <fmt/core.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "publish/publish.hpp"
#include "tools/quarnelctl/cli.hpp"
#include "tools/quarnelctl/client_table.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace quarnel::ctl {

int publish(Args args) {
  CLI::App app{"Writes the archive and manifest.json of a release of CLIENT_DIR into OUT_DIR.", "quarnelctl publish"};
  style(app);
  publish::PublishOptions options;
  std::string client_dir, out_dir, method_name = "deflate", archive_name, version_text;
  bool force = false;
  app.add_option("CLIENT_DIR", client_dir, "the client tree to release")->required();
  app.add_option("OUT_DIR", out_dir, "the folder to upload to the bucket")->required();
  app.add_option("--method", method_name, "archive entry method: deflate, store or zstd (default deflate)");
  app.add_option("--archive-name", archive_name, "the archive's file name (default client.zip)");
  app.add_option("--version", version_text, "the release number (default: 1, or the previous release's, plus one when the archive changed)");
  std::uint64_t chunk_threshold = options.chunk_threshold;
  app.add_option("--chunk-threshold", chunk_threshold,
                 "deflated files of at least this many bytes are cut into chunks a launcher can fetch one by one "
                 "(default 4194304; 0: none)");
  std::string chunker_text;
  app.add_option("--chunker-version", chunker_text,
                 fmt::format("the chunker that cuts them, 1 to {} (default {}); launchers built before a version "
                             "fetch such files whole",
                             chunks::kChunkerVersion, chunks::kChunkerVersion));
  app.add_flag("--force", force,
               "publish even when the release would remove more than half of the previous release's "
               "files or a client executable");
  if (auto stop = parse(app, args)) return *stop;
  auto method = publish::parse_method(method_name);
  if (!method) return usage_error(app, method.error().text);
  options.method = *method;
  if (app.count("--archive-name") > 0) options.archive_name = archive_name;
  if (app.count("--version") > 0) {
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(version_text.data(), version_text.data() + version_text.size(), n);
    if (ec != std::errc() || end != version_text.data() + version_text.size()) {
      return usage_error(app, fmt::format("--version needs a number from 0 to 4294967295, not `{}`", version_text));
    }
    options.version = n;
  }
  options.client_dir = client_dir;
  options.out_dir = out_dir;
  options.force = force;
  options.chunk_threshold = chunk_threshold;
  if (app.count("--chunker-version") > 0) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(chunker_text.data(), chunker_text.data() + chunker_text.size(), n);
    if (ec != std::errc() || end != chunker_text.data() + chunker_text.size() || n > 0xFF ||
        !chunks::known_chunker(static_cast<std::uint8_t>(n))) {
      return usage_error(app, fmt::format("--chunker-version needs a number from 1 to {}, not `{}`",
                                          chunks::kChunkerVersion, chunker_text));
    }
    options.chunker_version = static_cast<std::uint8_t>(n);
  }
  options.protected_files = client_executables();
  // Flushed at once, so that a refusal on standard error comes after them.
  options.note = [](const std::string& line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  };

  auto manifest = publish::publish_client(options);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().text.c_str());
    return 1;
  }
  std::uint64_t bytes = 0;
  for (const auto& [path, entry] : manifest->files) bytes += entry.size;
  fmt::print("published {} files ({} bytes), version {}\n", manifest->files.size(), bytes, manifest->version);
  fmt::print("archive: {} ({} bytes, {}, md5 {})\n", (options.out_dir / manifest->archive.name).string(),
             manifest->archive.size, method_name, manifest->archive.hash);
  if (manifest->chunk_index) {
    fmt::print("chunk index: {} ({} bytes, md5 {})\n", (options.out_dir / manifest->chunk_index->name).string(),
               manifest->chunk_index->size, manifest->chunk_index->hash);
  }
  fmt::print("manifest: {}\n", (options.out_dir / "manifest.json").string());
  return 0;
}

}  // namespace quarnel::ctl
