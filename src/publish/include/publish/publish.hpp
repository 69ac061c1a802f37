#pragma once
// Releasing a client: the archive of a whole tree and the manifest that
// describes it, reproducibly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Publish even when the release would remove more than half of the
  // previous release's files, or one of `protected_files`.
  bool force = false;
  // Paths (or folders, such as an application bundle) a launcher starts:
  // a release without them leaves players unable to play.
  std::vector<std::string> protected_files;
  // Files of at least this size are written in content-defined chunks, and
  // the chunk index goes beside the archive as "{archive name}.chunks",
  // named by the manifest's `chunk_index`. 0: no chunks, no index.
  std::uint64_t chunk_threshold = chunks::kDefaultThreshold;
  // The chunker that cuts them: the newest unless an older one is asked for
  // (launchers read every version up to the one they were built with).
  std::uint8_t chunker_version = chunks::kChunkerVersion;
  // Told, one line each, what changes against the previous release.
  std::function<void(const std::string&)> note;
};

// What a release changes against the previous one in OUT_DIR.
struct ReleaseChange {
  std::vector<std::string> added, changed, removed;
  std::uint64_t added_bytes = 0, changed_bytes = 0, removed_bytes = 0;
};

ReleaseChange compare_releases(const FileMap& previous, const FileMap& next);

// The steps of writing a release, in order; see set_publish_step_hook.
enum class PublishStep { archive_written, archive_in_place, manifest_written, manifest_in_place };

// Test seam: called after each step, so a test can end the process there
// and show that OUT_DIR still serves a whole release.
void set_publish_step_hook(std::function<void(PublishStep)> hook);

[[nodiscard]] Result<Method> parse_method(std::string_view text);

// Why `name` cannot be the archive's name, or nothing.
std::optional<std::string> archive_name_problem(std::string_view name);

// Writes OUT_DIR/{archive_name} and then OUT_DIR/manifest.json, each under
// a temporary name renamed into place, the manifest last. A tree the
// launcher could not install faithfully, an empty tree, and (without
// `force`) a release that removes too much of the previous one are refused
// before anything is put in place; the error then holds one line per
// problem. When the previous manifest names an archive of that name with
// other bytes, the new archive takes a name of its own (the name followed by
// "." and the first 8 digits of its MD5), so that the previous manifest
// never names bytes that are not its archive.
[[nodiscard]] Result<Manifest> publish_client(const PublishOptions& options);

// The manifest as written: two-space indentation, `files` sorted by path,
// ending with a newline.
std::string manifest_text(const Manifest& manifest);

}  // namespace quarnel::publish
