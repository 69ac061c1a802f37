#include "publish/publish.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include "sync/inventory.hpp"
#include "names.hpp"
#include "sys/os_error.hpp"
#include "tree.hpp"

namespace quarnel::publish {

namespace fs = std::filesystem;

namespace {

bool is_inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  fs::path b = fs::weakly_canonical(outer, ec);
  auto [mismatch, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return mismatch == b.end();
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view prefix) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += prefix;
    text += line;
  }
  return text;
}

// Keeps the release number stable when the same tree is published again and
// moves it on when the archive changed.
Result<std::uint32_t> derive_version(const fs::path& manifest_path, const ArchiveEntry& archive) {
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) return 1u;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto previous = parse_manifest_text(text);
  if (!previous) return 1u;
  if (previous->archive.hash == archive.hash && previous->archive.name == archive.name) {
    return previous->version;
  }
  if (previous->version == std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("{} has the highest version; pass --version", manifest_path.string()));
  }
  return previous->version + 1;
}

Result<void> write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return fail(fmt::format("cannot write {}", path.string()));
  return {};
}

Result<void> rename_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    return fail(os_error(ec, OsText::Bare).wrapped(fmt::format("cannot move {} to {}: ", from.string(), to.string())));
  }
  return {};
}

}  // namespace

Result<Method> parse_method(std::string_view text) {
  if (text == "deflate") return Method::deflate;
  if (text == "store") return Method::store;
  if (text == "zstd") return Method::zstd;
  return fail(fmt::format("unknown method `{}` (deflate, store or zstd)", text));
}

std::optional<std::string> archive_name_problem(std::string_view name) {
  // The launcher puts the name into the archive's address unescaped, so it
  // must need no escaping there.
  bool url_safe = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-' || c == '~' || c == '+';
  });
  if (!url_safe) return "use only letters, digits and . _ - ~ +";
  if (name == "." || name == "..") return "not a file name";
  if (name == "manifest.json") return "the manifest has that name";
  if (auto why = windows_name_problem(name)) return why;
  return std::nullopt;
}

std::string manifest_text(const Manifest& manifest) {
  std::vector<const FileMap::value_type*> files;
  files.reserve(manifest.files.size());
  for (const auto& item : manifest.files) files.push_back(&item);
  std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->first < b->first; });
  OrderedJson j = to_json(manifest);
  OrderedJson sorted = OrderedJson::object();
  for (const auto* item : files) sorted[item->first] = to_json(item->second);
  j["files"] = std::move(sorted);
  return j.dump(2) + "\n";
}

Result<Manifest> publish_client(const PublishOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(options.client_dir, ec)) {
    return fail(fmt::format("{} is not a directory", options.client_dir.string()));
  }
  if (auto why = archive_name_problem(options.archive_name)) {
    return fail(fmt::format("archive name `{}`: {}", options.archive_name, *why));
  }
  if (is_inside(options.out_dir, options.client_dir)) {
    return fail("OUT_DIR must not be inside CLIENT_DIR: the next publish would include this one");
  }

  TreeScan scan = scan_tree(options.client_dir);
  if (!scan.problems.empty()) {
    // An unreadable path is the OS's refusal; its number travels with the text.
    return fail(join_lines(scan.problems, "refused: "), scan.os_errno ? ErrorKind::LocalIo : ErrorKind::Other,
                scan.os_errno);
  }

  fs::create_directories(options.out_dir, ec);
  if (ec) return fail(os_error(ec, OsText::Bare).wrapped(fmt::format("cannot create {}: ", options.out_dir.string())));
  fs::path archive_path = options.out_dir / options.archive_name;
  fs::path partial = options.out_dir / (options.archive_name + ".partial");
  fs::path manifest_path = options.out_dir / "manifest.json";

  Manifest manifest;
  {
    auto zip = QUARNEL_TRY(zip_create(partial));
    for (const auto& e : scan.entries) {
      Result<void> ok;
      if (e.kind == EntryKind::directory) {
        ok = zip_add_directory(zip, e.name, e.mode);
      } else if (e.kind == EntryKind::symlink) {
        ok = zip_add_symlink(zip, e.name, e.mode, e.link_target);
      } else {
        auto digest = zip_add_file(zip, e.name, 0100000 | e.mode, e.source, e.size, options.method);
        if (digest) {
          manifest.files.emplace(e.name, ManifestEntry{digest->size, digest->md5});
        } else {
          ok = fail(std::move(digest.error()).wrapped(fmt::format("{}: ", e.name)));
        }
      }
      if (!ok) {
        zip.out.close();
        fs::remove(partial, ec);
        return fail(ok.error());
      }
    }
    QUARNEL_TRY(zip_finish(zip));
  }

  auto archive_hash = QUARNEL_TRY(hash_file(partial));
  manifest.archive = ArchiveEntry{options.archive_name, fs::file_size(partial, ec), archive_hash};
  if (ec) return fail(os_error(ec, OsText::Bare).wrapped(fmt::format("{}: ", partial.string())));
  if (options.version) {
    manifest.version = *options.version;
  } else {
    auto version = QUARNEL_TRY(derive_version(manifest_path, manifest.archive));
    manifest.version = version;
  }

  // The archive goes into place first, so a published manifest never names
  // an archive that is not there yet.
  QUARNEL_TRY(rename_into_place(partial, archive_path));
  fs::path manifest_partial = options.out_dir / "manifest.json.partial";
  QUARNEL_TRY(write_text_file(manifest_partial, manifest_text(manifest)));
  QUARNEL_TRY(rename_into_place(manifest_partial, manifest_path));
  return manifest;
}

}  // namespace quarnel::publish
