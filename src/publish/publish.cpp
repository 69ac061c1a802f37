#include "publish/publish.hpp"

#include <fcntl.h>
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
#include "reuse.hpp"
#include "sys/io.hpp"
#include "sys/md5.hpp"
#include "sys/os_error.hpp"
#include "durable.hpp"
#include "tree.hpp"
#include "zstd_stream.hpp"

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

std::function<void(PublishStep)>& step_hook() {
  static std::function<void(PublishStep)> hook;
  return hook;
}

void step_done(PublishStep step) {
  if (step_hook()) step_hook()(step);
}

// The release OUT_DIR serves now, if its manifest can be read.
std::optional<Manifest> previous_release(const fs::path& manifest_path) {
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto previous = parse_manifest_text(text);
  if (!previous) return std::nullopt;
  return std::move(*previous);
}

// Keeps the release number stable when the same tree is published again and
// moves it on when the archive changed.
Result<std::uint32_t> derive_version(const fs::path& manifest_path, const std::optional<Manifest>& previous,
                                     const ArchiveEntry& archive) {
  if (!previous) return 1u;
  if (previous->archive.hash == archive.hash && previous->archive.name == archive.name) {
    return previous->version;
  }
  if (previous->version == std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("{} has the highest version; pass --version", manifest_path.string()));
  }
  return previous->version + 1;
}

bool is_protected(const std::string& path, const std::vector<std::string>& protected_files) {
  return std::any_of(protected_files.begin(), protected_files.end(), [&](const std::string& p) {
    return path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/');
  });
}

std::string listed(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size() && i < 5; ++i) text += (i ? ", " : "") + paths[i];
  if (paths.size() > 5) text += fmt::format(" and {} more", paths.size() - 5);
  return text;
}

// Says what the release changes; refuses, unless forced, a release that
// would make every launcher delete much of the client or what it starts.
Result<void> weigh_change(const Manifest& previous, const Manifest& next, const PublishOptions& options) {
  ReleaseChange c = compare_releases(previous.files, next.files);
  if (options.note) {
    options.note(fmt::format("against version {}: {} added ({} bytes), {} changed ({} bytes), {} removed ({} bytes)",
                             previous.version, c.added.size(), c.added_bytes, c.changed.size(), c.changed_bytes,
                             c.removed.size(), c.removed_bytes));
    if (!c.removed.empty()) options.note("removed: " + listed(c.removed));
  }
  if (options.force) return {};
  std::vector<std::string> problems;
  if (c.removed.size() * 2 > previous.files.size()) {
    problems.push_back(fmt::format("the release removes {} of the previous release's {} files; players' launchers "
                                   "would delete them (pass --force if that is meant)",
                                   c.removed.size(), previous.files.size()));
  }
  std::vector<std::string> gone;
  for (const auto& path : c.removed) {
    if (is_protected(path, options.protected_files)) gone.push_back(path);
  }
  if (!gone.empty()) {
    problems.push_back(fmt::format("the release removes {}, which the launcher starts; players could not play "
                                   "(pass --force if that is meant)",
                                   listed(gone)));
  }
  if (problems.empty()) return {};
  return fail(join_lines(problems, "refused: "), ErrorKind::InvalidInput);
}

// A name beside `name` for an archive that must not replace the one the
// previous manifest still names. It keeps `name` as its start, so that log
// filters and scripts keyed on the configured name go on matching.
std::string own_name(const std::string& name, const std::string& md5) { return name + "." + md5.substr(0, 8); }

Result<void> write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return fail(fmt::format("cannot write {}", path.string()));
  return {};
}

// Puts a file's bytes (or a folder's entries) on disk before the next step
// relies on them, so that a power cut, not only a crash, leaves a whole
// release.
Result<void> sync_to_disk(const fs::path& path) { return flush_to_disk(path); }

Result<void> rename_into_place(const fs::path& from, const fs::path& to) {
  if (auto moved = replace_by_rename(from, to); !moved) {
    return fail(moved.error().wrapped(fmt::format("cannot move {} to {}: ", from.string(), to.string())));
  }
  return {};
}

struct Unchanged : Reusable {
  std::string md5;
};

// The previous archive's entry for a file that has not changed since and
// that this publish would write the same way.
std::optional<Unchanged> unchanged(const PreviousArchive& before, const TreeEntry& e, const PublishOptions& options) {
  if (!before.may_hold(e.name, e.size)) return std::nullopt;
  auto md5 = hash_file(e.source);
  if (!md5) return std::nullopt;
  const Method method = e.size == 0 ? Method::store : options.method;
  const bool chunked = method == Method::deflate && options.chunk_threshold > 0 && e.size >= options.chunk_threshold;
  auto found = before.find(e.name, *md5, e.size, method, chunked, options.chunker_version);
  if (!found) return std::nullopt;
  return Unchanged{std::move(*found), std::move(*md5)};
}

}  // namespace

ReleaseChange compare_releases(const FileMap& previous, const FileMap& next) {
  ReleaseChange c;
  for (const auto& [path, entry] : next) {
    auto it = previous.find(path);
    if (it == previous.end()) {
      c.added.push_back(path);
      c.added_bytes += entry.size;
    } else if (it->second.hash != entry.hash) {
      c.changed.push_back(path);
      c.changed_bytes += entry.size;
    }
  }
  for (const auto& [path, entry] : previous) {
    if (!next.contains(path)) {
      c.removed.push_back(path);
      c.removed_bytes += entry.size;
    }
  }
  for (auto* list : {&c.added, &c.changed, &c.removed}) std::sort(list->begin(), list->end());
  return c;
}

void set_publish_step_hook(std::function<void(PublishStep)> hook) { step_hook() = std::move(hook); }

Result<Method> parse_method(std::string_view text) {
  if (text == "deflate") return Method::deflate;
  if (text == "store") return Method::store;
  if (text == "zstd") {
    if (!zstd::available()) {
      return fail("the zstd method is not available in this build (it has no zstd library); use deflate or store");
    }
    return Method::zstd;
  }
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
  if (auto why = sync::windows_name_problem(name)) return why;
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
  if (!chunks::known_chunker(options.chunker_version)) {
    return fail(fmt::format("chunker version {} is unknown (1 to {})", options.chunker_version, chunks::kChunkerVersion),
                ErrorKind::InvalidInput);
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
  if (std::none_of(scan.entries.begin(), scan.entries.end(), [](const TreeEntry& e) { return e.kind == EntryKind::file; })) {
    return fail(fmt::format("refused: {} holds no files; every launcher would delete the whole client",
                            options.client_dir.string()),
                ErrorKind::InvalidInput);
  }

  fs::create_directories(options.out_dir, ec);
  if (ec) return fail(os_error(ec, OsText::Bare).wrapped(fmt::format("cannot create {}: ", options.out_dir.string())));
  fs::path archive_path = options.out_dir / options.archive_name;
  fs::path partial = options.out_dir / (options.archive_name + ".partial");
  fs::path manifest_path = options.out_dir / "manifest.json";

  Manifest manifest;
  chunks::Index index;
  index.version = options.chunker_version;
  auto previous = previous_release(manifest_path);
  auto before = previous ? PreviousArchive::open(options.out_dir, *previous) : std::nullopt;
  std::size_t reused = 0;
  std::uint64_t reused_bytes = 0;
  std::size_t reused_chunks = 0;
  std::uint64_t reused_chunk_bytes = 0;
  // A file the previous release had in chunks is written in chunks again,
  // those it still holds copied: cheaper than hashing it first to find out
  // whether the whole entry can be, and the same bytes either way.
  auto by_chunks = [&](const TreeEntry& e) {
    return before && options.method == Method::deflate && options.chunk_threshold > 0 && e.size > 0 &&
           e.size >= options.chunk_threshold && before->chunked(e.name) && before->chunk_source() != nullptr;
  };
  auto write_archive = [&]() -> Result<void> {
    manifest.files.clear();
    index.entries.clear();
    reused = reused_chunks = 0;
    reused_bytes = reused_chunk_bytes = 0;
    auto zip = QUARNEL_TRY(zip_create(partial));
    for (const auto& e : scan.entries) {
      Result<void> ok;
      if (e.kind == EntryKind::directory) {
        ok = zip_add_directory(zip, e.name, e.mode);
      } else if (e.kind == EntryKind::symlink) {
        ok = zip_add_symlink(zip, e.name, e.mode, e.link_target);
      } else if (auto same = before && !by_chunks(e) ? unchanged(*before, e, options) : std::nullopt) {
        auto at = zip_copy_file(zip, e.name, 0100000 | e.mode, before->fd(), same->copy);
        if (at) {
          manifest.files.emplace(e.name, ManifestEntry{same->copy.size, same->md5});
          if (same->chunks) {
            same->chunks->data_offset = *at;
            index.entries.push_back(std::move(*same->chunks));
          }
          ++reused;
          reused_bytes += same->copy.size;
        } else {
          ok = fail(std::move(at.error()).wrapped(fmt::format("{}: ", e.name)));
        }
      } else {
        auto digest = zip_add_file(zip, e.name, 0100000 | e.mode, e.source, e.size, options.method,
                                   options.chunk_threshold, by_chunks(e) ? before->chunk_source() : nullptr,
                                   options.chunker_version);
        if (digest) {
          reused_chunks += digest->reused_chunks;
          reused_chunk_bytes += digest->reused_bytes;
          manifest.files.emplace(e.name, ManifestEntry{digest->size, digest->md5});
          if (digest->chunks) index.entries.push_back(std::move(*digest->chunks));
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
    return zip_finish(zip);
  };
  QUARNEL_TRY(write_archive());
  if (reused_chunks > 0 && !before->chunks_vouched()) {
    // Chunks came from a previous archive that is not the one its manifest
    // names: written again without them (chunk_source() now gives none).
    QUARNEL_TRY(write_archive());
  }
  // Let go of the previous archive: Windows replaces no file that is open
  // or mapped.
  before.reset();

  auto archive_hash = QUARNEL_TRY(hash_file(partial));
  manifest.archive = ArchiveEntry{options.archive_name, fs::file_size(partial, ec), archive_hash};
  if (ec) return fail(os_error(ec, OsText::Bare).wrapped(fmt::format("{}: ", partial.string())));
  step_done(PublishStep::archive_written);
  if (previous) {
    if (auto weighed = weigh_change(*previous, manifest, options); !weighed) {
      fs::remove(partial, ec);
      return fail(weighed.error());
    }
    if (reused > 0 && options.note) {
      options.note(fmt::format("copied {} unchanged files ({} bytes) from the previous archive", reused, reused_bytes));
    }
    if (reused_chunks > 0 && options.note) {
      options.note(fmt::format("copied {} unchanged chunks ({} bytes) of chunked files from the previous archive",
                               reused_chunks, reused_chunk_bytes));
    }
    // Players may be fetching the previous archive until the new manifest
    // is in place, and the previous manifest must go on naming its bytes.
    if (previous->archive.hash == manifest.archive.hash && archive_name_problem(previous->archive.name) == std::nullopt &&
        previous->archive.name.starts_with(manifest.archive.name)) {
      // The same bytes again: the release stays what it was, name included.
      manifest.archive.name = previous->archive.name;
      archive_path = options.out_dir / manifest.archive.name;
    } else if (previous->archive.name == manifest.archive.name) {
      manifest.archive.name = own_name(manifest.archive.name, manifest.archive.hash);
      archive_path = options.out_dir / manifest.archive.name;
      if (options.note) {
        options.note(fmt::format("archive named {}: {} still serves version {}", manifest.archive.name,
                                 options.archive_name, previous->version));
      }
    }
  }
  if (options.version) {
    manifest.version = *options.version;
  } else {
    auto version = QUARNEL_TRY(derive_version(manifest_path, previous, manifest.archive));
    manifest.version = version;
  }

  // The index goes into place with the archive, before the manifest that
  // names both.
  if (!index.entries.empty()) {
    const std::string bytes = chunks::encode_index(index);
    Md5 md5;
    md5.update(bytes);
    const std::string name = manifest.archive.name + ".chunks";
    manifest.chunk_index = ArchiveEntry{name, bytes.size(), QUARNEL_TRY(md5.finish())};
    fs::path index_partial = options.out_dir / (name + ".partial");
    QUARNEL_TRY(write_text_file(index_partial, bytes));
    QUARNEL_TRY(sync_to_disk(index_partial));
    QUARNEL_TRY(rename_into_place(index_partial, options.out_dir / name));
  }

  // The archive goes into place first, so a published manifest never names
  // an archive that is not there yet.
  QUARNEL_TRY(sync_to_disk(partial));
  QUARNEL_TRY(rename_into_place(partial, archive_path));
  QUARNEL_TRY(sync_to_disk(options.out_dir));
  step_done(PublishStep::archive_in_place);
  fs::path manifest_partial = options.out_dir / "manifest.json.partial";
  QUARNEL_TRY(write_text_file(manifest_partial, manifest_text(manifest)));
  QUARNEL_TRY(sync_to_disk(manifest_partial));
  step_done(PublishStep::manifest_written);
  QUARNEL_TRY(rename_into_place(manifest_partial, manifest_path));
  QUARNEL_TRY(sync_to_disk(options.out_dir));
  step_done(PublishStep::manifest_in_place);
  return manifest;
}

}  // namespace quarnel::publish
