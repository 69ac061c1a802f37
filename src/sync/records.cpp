#include "sync/records.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>

#include "sys/json.hpp"

namespace quarnel {

namespace {

Result<const Json*> member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  return &*it;
}

template <class UInt>
Result<UInt> unsigned_value(const Json& v, const char* key, const char* type_name) {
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
  bool plain = !name.empty() && name != "." && name != ".." &&
               name.find_first_of(std::string_view("/\\\0:", 4)) == std::string::npos;
  if (!plain) return fail(fmt::format("archive name `{}` is not a plain file name", name));
  return {};
}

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

}  // namespace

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
    manifest.files.emplace(path, std::move(*parsed));
  }

  auto arch = parse_archive(**archive);
  if (!arch) return fail(arch.error());
  manifest.archive = std::move(*arch);
  return manifest;
}

Result<Manifest> parse_manifest_text(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("expected a JSON document");
  return parse_manifest(value);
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
  OrderedJson files = OrderedJson::object();
  for (const auto& [path, entry] : manifest.files) files[path] = to_json(entry);
  OrderedJson j;
  j["version"] = manifest.version;
  j["files"] = std::move(files);
  j["archive"] = to_json(manifest.archive);
  return j;
}

OrderedJson to_json(const DownloadProgress& progress) {
  OrderedJson j;
  j["received"] = progress.received;
  j["total"] = progress.total;
  if (std::isfinite(progress.speed)) {
    j["speed"] = progress.speed;
  } else {
    j["speed"] = nullptr;
  }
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
  return DownloadComplete{false, {std::move(error)}, 0};
}

fs::path temp_dir_for(const fs::path& install_dir) {
  fs::path parent = install_dir.parent_path();
  if (parent.empty() || parent == install_dir) return install_dir / "temp";
  return parent / "temp";
}

}  // namespace quarnel
