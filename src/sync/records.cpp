/*
 * Reads manifests from JSON, writes manifests and download reports as JSON, and derives the folder
 * paths a run works in. A manifest comes from a ready JSON value or straight from text, and both
 * ways share the checks for entries, the archive and numbers. For text, ManifestReader tracks its
 * place in the document and has ValueBuilder assemble one small value at a time. Finished entries
 * go into the map at once, while version and archive wait until the root object closes. The
 * reader's result is taken after the parser has stopped.
 */
#include "sync/records.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "sys/json.hpp"

namespace quarnel {

namespace {

// The pointer leads into `object`, which must outlive it. A member that is present but null counts
// as found; its type is for the caller to check.
Result<const Json*> member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  return &*it;
}

// Takes what fits UInt and says why the rest is refused. For a u32, 4294967296 and -1 are invalid
// values, while 1.5 and "7" are invalid types.
template <class UInt>
Result<UInt> unsigned_value(const Json& v, const char* key, const char* type_name) {
  // Tested first because is_number_integer() is true of unsigned numbers too, and one above
  // INT64_MAX read as signed would turn negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<UInt>::max()) {
      return fail(fmt::format("invalid value: integer `{}`, expected {} at `{}`", n, type_name, key));
    }
    return static_cast<UInt>(n);
  }
  if (v.is_number_integer()) {
    // Values built in code (not parsed) hold small numbers as signed.
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 18446744073709551615 and pass as a u64.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<UInt>::max()) {
      return static_cast<UInt>(n);
    }
    return fail(fmt::format("invalid value: integer `{}`, expected {} at `{}`", n, type_name, key));
  }
  return fail(fmt::format("invalid type: {}, expected {} at `{}`", describe_json_value(v),
                          type_name, key));
}

Result<std::string> string_value(const Json& v, const char* key) {
  if (!v.is_string()) {
    return fail(fmt::format("invalid type: {}, expected a string at `{}`", describe_json_value(v), key));
  }
  return v.get<std::string>();
}

Result<void> expect_object(const Json& v, const char* what) {
  if (!v.is_object()) {
    return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(v), what));
  }
  return {};
}

// The archive's name becomes a file name inside the temp directory, so it
// must not be able to name anything else.
Result<void> check_plain_file_name(const std::string& name) {
  // The set holds a NUL, so its length must be given: otherwise the view would end there and lose
  // both the NUL and the colon. Both slashes are refused on every platform.
  bool plain = !name.empty() && name != "." && name != ".." &&
               name.find_first_of(std::string_view("/\\\0:", 4)) == std::string::npos;
  if (!plain) return fail(fmt::format("archive name `{}` is not a plain file name", name));
  return {};
}

// All three members are looked up before any is read, so a missing hash is reported ahead of a
// size of the wrong type.
Result<ArchiveEntry> parse_archive(const Json& v) {
  if (auto ok = expect_object(v, "struct ArchiveEntry at `archive`"); !ok) return fail(ok.error());
  ArchiveEntry entry;
  auto name = member(v, "name");
  if (!name) return fail(name.error());
  auto size = member(v, "size");
  if (!size) return fail(size.error());
  auto hash = member(v, "hash");
  if (!hash) return fail(hash.error());
  auto n = string_value(**name, "name");
  if (!n) return fail(n.error());
  auto s = unsigned_value<std::uint64_t>(**size, "size", "u64");
  if (!s) return fail(s.error());
  auto h = string_value(**hash, "hash");
  if (!h) return fail(h.error());
  if (auto ok = check_plain_file_name(*n); !ok) return fail(ok.error());
  return ArchiveEntry{std::move(*n), *s, std::move(*h)};
}

// Builds one small value (the version, the archive, one file entry) from
// parse events.
class ValueBuilder {
 public:
  bool active() const { return active_; }
  // Must come before the first event of each value; it drops whatever the last one left.
  void begin() {
    active_ = true;
    root_ = Json();
    stack_.clear();
  }
  // Each returns true when the value is complete.
  bool scalar(Json v) {
    // With no container open, the scalar is the whole value. Otherwise the value is complete when
    // its outermost container closes.
    place(std::move(v));
    return stack_.empty();
  }
  // The container is put in its final place before it is pushed, so the stack points at the stored
  // value and later children go straight into it.
  void open(Json container) { stack_.push_back(place(std::move(container))); }
  bool close() {
    stack_.pop_back();
    return stack_.empty();
  }
  void key(std::string k) { key_ = std::move(k); }
  Json take() {
    active_ = false;
    return std::move(root_);
  }

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A repeated key overwrites the earlier value. One key_ serves all depths, since the value
    // that follows a key uses it before any nested key arrives.
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  bool active_ = false;
  Json root_;
  // These point into root_ and stay good because only the innermost container grows: an array
  // takes its next element, which may move the others, after the child before it was closed and
  // popped.
  std::vector<Json*> stack_;  // the open containers, innermost last
  std::string key_;
};

// Reads a manifest's text straight into a Manifest: only one file entry at
// a time exists as a JSON value, so a manifest of millions of entries costs
// its records, not a document tree several times their size.
class ManifestReader {
 public:
  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(std::int64_t v) { return scalar(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return scalar(Json(v)); }
  bool number_float(double v, const std::string&) { return scalar(Json(v)); }
  bool string(std::string& v) { return scalar(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return refuse("invalid type: binary value"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() {
    // close() deals with the end of anything skipped or being built. What remains is the end of
    // the file map or of the root object.
    if (auto handled = close(); handled) return *handled;
    if (where_ == Where::Files) {
      where_ = Where::Top;
      return true;
    }
    where_ = Where::Done;
    return finish();
  }
  // An array is always either built or skipped, never part of the manifest's own structure, so
  // close() has an answer for it.
  bool end_array() { return close().value_or(true); }

  bool key(std::string& k) {
    if (skip_ > 0) return true;
    // The key goes to the value being built if there is one. Otherwise it names a root member or,
    // inside the file map, a file's path.
    if (builder_.active()) builder_.key(std::move(k));
    else if (where_ == Where::Top) key_ = std::move(k);
    else path_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return refuse(fmt::format("invalid JSON: {}", what));
  }

  // Only a hint: 8000 bytes of text reserve room for 100 files, and the map can still grow past
  // that.
  void expect_files(std::size_t count) { manifest_.files.reserve(count); }

  Result<Manifest> result() && {
    // An error wins over the manifest, which may be half filled by then.
    if (error_) return fail(std::move(*error_));
    return std::move(manifest_);
  }

 private:
  enum class Where { Root, Top, Files, Done };
  enum class Target { Root, Version, Archive, ChunkIndex, Files, Entry };

  // Keeps the first error; the false it returns makes the parser stop.
  bool refuse(std::string text) {
    if (!error_) error_ = Error{std::move(text), ErrorKind::InvalidInput};
    return false;
  }

  bool scalar(Json v) {
    if (skip_ > 0) return true;
    if (builder_.active()) return builder_.scalar(std::move(v)) ? deliver() : true;
    return begin_value(std::move(v));
  }

  bool open(Json container) {
    // Each container inside a skipped member adds a level that its end takes off: for
    // {"x":{"a":[1]}} the count runs 1, 2, 1, 0.
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (builder_.active()) {
      builder_.open(std::move(container));
      return true;
    }
    return begin_value(std::move(container));
  }

  // Nothing when the end closes the manifest's own structure.
  std::optional<bool> close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (builder_.active()) return builder_.close() ? deliver() : true;
    return std::nullopt;
  }

  // Reached when nothing is being skipped or built, so `v` is the root or a direct child of the
  // root object or file map. It either moves where_ on, starts a skip, or picks the target
  // deliver() will use.
  bool begin_value(Json v) {
    // Asked now, because `v` is moved away below.
    bool container = v.is_object() || v.is_array();
    switch (where_) {
      case Where::Root:
        if (v.is_object()) {
          where_ = Where::Top;
          return true;
        }
        target_ = Target::Root;
        break;
      case Where::Top:
        if (key_ == "files" && v.is_object()) {
          // A repeated member replaces the earlier one, as in a document tree.
          files_seen_ = true;
          manifest_.files.clear();
          where_ = Where::Files;
          return true;
        }
        // A known member is built whole whatever its type, and judged afterwards. "files" gets
        // here when it is not an object, so that the refusal can describe what it was.
        if (key_ == "version") target_ = Target::Version;
        else if (key_ == "archive") target_ = Target::Archive;
        else if (key_ == "chunk_index") target_ = Target::ChunkIndex;
        else if (key_ == "files") target_ = Target::Files;
        else {
          // Unknown members are passed over without being kept.
          if (container) skip_ = 1;
          return true;
        }
        break;
      case Where::Files:
        target_ = Target::Entry;
        break;
      case Where::Done:
        return true;
    }
    builder_.begin();
    if (container) {
      builder_.open(std::move(v));
      return true;
    }
    // A scalar is complete at once and no end event will follow, so it is delivered here.
    builder_.scalar(std::move(v));
    return deliver();
  }

  // take() makes the builder inactive before the value is judged, so the next event is read as the
  // manifest's own structure again.
  bool deliver() {
    Json v = builder_.take();
    switch (target_) {
      case Target::Root:
        return refuse(fmt::format("invalid type: {}, expected struct Manifest", describe_json_value(v)));
      case Target::Version:
        // Kept as JSON until finish(): a null version is then a wrong type, not a missing field.
        // If the member is repeated, the last one counts.
        version_ = std::move(v);
        return true;
      case Target::Archive:
        archive_ = std::move(v);
        return true;
      case Target::ChunkIndex: {
        // Only an aid to a ranged update: one that does not read as such is
        // passed over, as a launcher that does not know it passes it over.
        auto index = parse_archive(v);
        if (index) manifest_.chunk_index = std::move(*index);
        else manifest_.chunk_index.reset();
        return true;
      }
      case Target::Files:
        return refuse(fmt::format("invalid type: {}, expected a map at `files`", describe_json_value(v)));
      case Target::Entry: {
        auto entry = parse_manifest_entry(v);
        if (!entry) return refuse(fmt::format("{} at `files.{}`", entry.error(), path_));
        // The path is moved out, and the next key sets it anew. A path listed twice keeps its last
        // entry.
        manifest_.files.insert_or_assign(std::move(path_), std::move(*entry));
        return true;
      }
    }
    return true;
  }

  // Runs when the root object closes, since members may come in any order. All three must be
  // present before the contents of version and archive are checked.
  bool finish() {
    if (!version_) return refuse("missing field `version`");
    if (!files_seen_) return refuse("missing field `files`");
    if (!archive_) return refuse("missing field `archive`");
    auto ver = unsigned_value<std::uint32_t>(*version_, "version", "u32");
    if (!ver) return refuse(std::move(ver.error().text));
    manifest_.version = *ver;
    auto arch = parse_archive(*archive_);
    if (!arch) return refuse(std::move(arch.error().text));
    manifest_.archive = std::move(*arch);
    return true;
  }

  Where where_ = Where::Root;
  Target target_ = Target::Root;
  ValueBuilder builder_;
  int skip_ = 0;  // depth inside a member that is not kept
  std::string key_;
  std::string path_;
  std::optional<Json> version_;
  std::optional<Json> archive_;
  bool files_seen_ = false;
  Manifest manifest_;
  std::optional<Error> error_;
};

}  // namespace

// Errors name just the field; both callers add the path, as in "missing field `hash` at
// `files.a/b.txt`".
Result<ManifestEntry> parse_manifest_entry(const Json& v) {
  if (auto ok = expect_object(v, "struct ManifestEntry"); !ok) return fail(ok.error());
  auto size = member(v, "size");
  if (!size) return fail(size.error());
  auto hash = member(v, "hash");
  if (!hash) return fail(hash.error());
  auto s = unsigned_value<std::uint64_t>(**size, "size", "u64");
  if (!s) return fail(s.error());
  auto h = string_value(**hash, "hash");
  if (!h) return fail(h.error());
  return ManifestEntry{*s, std::move(*h)};
}

Result<Manifest> parse_manifest(const Json& v) {
  if (auto ok = expect_object(v, "struct Manifest"); !ok) return fail(ok.error());
  auto version = member(v, "version");
  if (!version) return fail(version.error());
  auto files = member(v, "files");
  if (!files) return fail(files.error());
  auto archive = member(v, "archive");
  if (!archive) return fail(archive.error());

  Manifest manifest;
  auto ver = unsigned_value<std::uint32_t>(**version, "version", "u32");
  if (!ver) return fail(ver.error());
  manifest.version = *ver;

  if (auto ok = expect_object(**files, "a map at `files`"); !ok) return fail(ok.error());
  manifest.files.reserve((*files)->size());
  for (const auto& [path, entry] : (*files)->items()) {
    auto parsed = parse_manifest_entry(entry);
    if (!parsed) return fail(fmt::format("{} at `files.{}`", parsed.error(), path));
    // The paths are keys of one JSON object, so none repeats and emplace drops no entry.
    manifest.files.emplace(path, std::move(*parsed));
  }

  auto arch = parse_archive(**archive);
  if (!arch) return fail(arch.error());
  manifest.archive = std::move(*arch);
  return manifest;
}

Result<Manifest> parse_manifest_text(std::string_view text) {
  ManifestReader reader;
  // A listed file takes some 80 bytes of text or more: room for them all
  // from the start spares a large manifest's map its rehashing.
  reader.expect_files(text.size() / 80);
  bool complete = Json::sax_parse(text.begin(), text.end(), &reader);
  auto manifest = std::move(reader).result();
  // A refusal stops the parser too, but then the reader's own error is returned. This message is
  // for a parse that stopped without leaving one.
  if (manifest && !complete) return fail("invalid JSON: the document is incomplete", ErrorKind::InvalidInput);
  return manifest;
}

OrderedJson to_json(const ManifestEntry& entry) {
  OrderedJson j;
  j["size"] = entry.size;
  j["hash"] = entry.hash;
  return j;
}

OrderedJson to_json(const ArchiveEntry& entry) {
  OrderedJson j;
  j["name"] = entry.name;
  j["size"] = entry.size;
  j["hash"] = entry.hash;
  return j;
}

OrderedJson to_json(const Manifest& manifest) {
  // Made an object from the start: an empty map must be written as {}, since the readers above
  // refuse null for "files".
  OrderedJson files = OrderedJson::object();
  for (const auto& [path, entry] : manifest.files) files[path] = to_json(entry);
  OrderedJson j;
  j["version"] = manifest.version;
  j["files"] = std::move(files);
  j["archive"] = to_json(manifest.archive);
  // Left out when unset, which reads back as no index.
  if (manifest.chunk_index) j["chunk_index"] = to_json(*manifest.chunk_index);
  return j;
}

OrderedJson to_json(const DownloadProgress& progress) {
  OrderedJson j;
  j["received"] = progress.received;
  j["total"] = progress.total;
  // JSON has no form for infinity or NaN, so such a speed is sent as null.
  if (std::isfinite(progress.speed)) {
    j["speed"] = progress.speed;
  } else {
    j["speed"] = nullptr;
  }
  // Present only when true; its absence means false.
  if (progress.changes) j["changes"] = true;
  return j;
}

OrderedJson to_json(const DownloadComplete& complete) {
  OrderedJson j;
  j["success"] = complete.success;
  j["errors"] = complete.errors;
  j["files_downloaded"] = complete.files_downloaded;
  return j;
}

Json to_generic_json(const FileMap& files) {
  // As for a manifest's files, an empty map gives {} rather than null.
  Json j = Json::object();
  for (const auto& [path, entry] : files) {
    j[path] = Json{{"size", entry.size}, {"hash", entry.hash}};
  }
  return j;
}

DownloadComplete complete_success(std::size_t files) {
  // The count is carried as 32 bits; truncation is what the record defines.
  return DownloadComplete{true, {}, static_cast<std::uint32_t>(files)};
}

DownloadComplete complete_failure(std::string error) {
  // A failure carries its one error and counts no files, whatever was done before it.
  return DownloadComplete{false, {std::move(error)}, 0};
}

// Gives the folder a form whose last part is its real name, so that parent_path() is the folder
// around it. The work is on the text alone: links are not resolved, and the current directory is
// asked for only when the path ends in a dot name.
fs::path normal_install_dir(const fs::path& install_dir) {
  auto normal = [](const fs::path& p) {
    fs::path dir = p.lexically_normal();
    // "/games/x/" has an empty file name, and its parent is "/games/x". The root "/" has no
    // relative part and stays as it is.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    return dir;
  };
  fs::path dir = normal(install_dir);
  // Dots that survive the normal form hide the folder's name. With /home/u as the current
  // directory, ".." becomes "/home/u/.." and then "/home". If the absolute path cannot be had, the
  // relative one is kept.
  if (dir.filename() == "." || dir.filename() == "..") {
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (!ec) dir = normal(absolute);
  }
  return dir;
}

fs::path temp_dir_for(const fs::path& install_dir) {
  // Without the normal form, a trailing slash would put temp inside the
  // installation.
  fs::path dir = normal_install_dir(install_dir);
  fs::path parent = dir.parent_path();
  // "/games/x" gives "/games/temp". A bare "x" has an empty parent and "/" is its own, so there
  // temp goes inside: "x/temp" and "/temp".
  if (parent.empty() || parent == dir) return dir / "temp";
  return parent / "temp";
}

}  // namespace quarnel
