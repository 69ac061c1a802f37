#pragma once
// The records of client synchronisation: the server's manifest, the event
// payloads, the result of one run and an update held while the game runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sys/result.hpp"

namespace quarnel {

namespace fs = std::filesystem;

struct ManifestEntry {
  std::uint64_t size = 0;
  std::string hash;  // 32 lowercase hex digits; compared as text, never normalised
};

struct ArchiveEntry {
  std::string name;  // one plain file name on the bucket and in the temp directory
  std::uint64_t size = 0;
  std::string hash;
};

// Relative path ("/"-separated, case-sensitive) to entry.
using FileMap = std::unordered_map<std::string, ManifestEntry>;

struct Manifest {
  std::uint32_t version = 0;
  FileMap files;
  ArchiveEntry archive;
  // The chunk index of the archive's large entries (sync/chunks.hpp), a
  // file beside the archive; members of other names are ignored by every
  // reader, so launchers that do not know it sync as before.
  std::optional<ArchiveEntry> chunk_index;
  // MD5 of the bytes it was read from, when it was fetched: an installation
  // record names it, so a later start that fetches the same bytes can prove
  // the installation current without reading them into a map again.
  std::string digest;
};

struct DownloadProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  double speed = 0;  // bytes per second; written as null when not finite
  bool changes = false;  // only the changed entries are fetched; written only when true
};

struct DownloadComplete {
  bool success = false;
  std::vector<std::string> errors;
  std::uint32_t files_downloaded = 0;
};

// Indices of a ZIP's central directory, by position.
using EntrySet = std::vector<bool>;

struct StagedUpdate {
  fs::path archive_path;
  Manifest manifest;
  fs::path temp_dir;
  // Empty: the whole archive. Otherwise a ranged update: only these entries
  // are in the archive file, and only they are installed.
  EntrySet entries = {};
};

namespace outcome {
struct UpToDate {};
struct Completed {
  DownloadComplete complete;
};
struct Staged {
  StagedUpdate update;
};
struct Failed {
  DownloadComplete complete;
};
// Stopped from outside (the application is closing); nothing was reported.
struct Cancelled {};
}  // namespace outcome

using DownloadOutcome =
    std::variant<outcome::UpToDate, outcome::Completed, outcome::Staged, outcome::Failed,
                 outcome::Cancelled>;

// Reading. Errors name the offending member, e.g. "missing field `archive`"
// or "invalid value: integer `-1`, expected u32"; callers wrap them.
Result<Manifest> parse_manifest(const Json& value);
Result<Manifest> parse_manifest_text(std::string_view text);
Result<ManifestEntry> parse_manifest_entry(const Json& value);

// Writing, with members in their fixed order.
OrderedJson to_json(const ManifestEntry& entry);
OrderedJson to_json(const ArchiveEntry& entry);
OrderedJson to_json(const Manifest& manifest);
OrderedJson to_json(const DownloadProgress& progress);
OrderedJson to_json(const DownloadComplete& complete);

// The generic (key-ordered) form of an inventory, as `read_client_files` answers.
Json to_generic_json(const FileMap& files);

DownloadComplete complete_success(std::size_t files);
DownloadComplete complete_failure(std::string error);

// How every path derived from the installation directory spells it: lexically
// normal, without a trailing separator, so "a/quarn/", "a/quarn/." and
// "a/x/../quarn" all give "a/quarn". A directory that still ends in "." or
// ".." (".", "a/..", "..") is made absolute first: only then does it have a
// parent that lies outside it.
fs::path normal_install_dir(const fs::path& install_dir);

// The sibling "temp" of the installation directory, or "temp" inside it when
// it has no parent.
fs::path temp_dir_for(const fs::path& install_dir);

}  // namespace quarnel
