// The deep bucket check: the archive as a player's launcher receives and
// installs it, compared file by file with the manifest. The extraction and
// the inventory are the launcher's own, so a release passes here exactly when
// it would install.
#include <fcntl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <string>

#include "http_probe.hpp"
#include "net/http_client.hpp"
#include "publish/bucket_check.hpp"
#include "sync/chunks.hpp"
#include "sync/entry_names.hpp"
#include "sync/install.hpp"
#include "sync/inventory.hpp"
#include "sync/records.hpp"
#include "sys/io.hpp"
#include "sys/md5.hpp"
#include "zip/zip.hpp"

namespace quarnel::publish {

namespace {

constexpr std::size_t kManifestLimit = 64u << 20;
// Far above any real index (a 512 MiB pack's is 171 KB).
constexpr std::uint64_t kIndexLimit = 64u << 20;
// Windows' extraction keeps no modes, so there is no executable bit to check.
#ifdef _WIN32
constexpr bool kModesKept = false;
#else
constexpr bool kModesKept = true;
#endif

// A folder of its own below `parent`, removed with everything in it.
class WorkDir {
 public:
  // A new name each try, made by mkdir so no other folder is taken over.
  explicit WorkDir(const std::filesystem::path& parent) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "quarnelctl-deep-";
      for (int i = 0; i < 6; ++i) name += kLetters[letter(pick)];
      auto made = sys::mkdir_at(AT_FDCWD, sys::path_text(parent / name).c_str(), 0700);
      if (made) {
        path_ = parent / name;
        return;
      }
      if (made.error().os_errno != EEXIST) return;
    }
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Downloaded {
  std::uint64_t size = 0;
  std::string md5;
};

Result<Downloaded> download(const std::string& url, const std::filesystem::path& to, std::uint64_t expected_size,
                            const DeepOptions& options) {
  auto client = QUARNEL_TRY(http::make_client());
  sys::Fd fd = QUARNEL_TRY(sys::open_fd(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Md5 md5;
  Downloaded got;
  long status = 0;
  http::Request r;
  r.url = url;
  r.on_head = [&](const http::Head& head) -> Result<void> {
    status = head.status;
    if (!http::is_success(head.status)) return fail(fmt::format("HTTP {}", http::status_text(head.status)));
    return {};
  };
  r.on_chunk = [&](std::string_view chunk) -> Result<void> {
    md5.update(chunk);
    got.size += chunk.size();
    if (options.progress) options.progress(got.size, std::max(expected_size, got.size));
    return sys::write_all(fd.get(), chunk);
  };
  if (auto sent = http::get(*client, r); !sent) return fail(std::move(sent.error().error));
  QUARNEL_TRY(sys::close_fd(fd));
  got.md5 = QUARNEL_TRY(md5.finish());
  if (options.progress && got.size < expected_size) options.progress(got.size, got.size);
  return got;
}

Result<sys::Stat> stat_no_follow(const std::filesystem::path& p) {
  return sys::stat_at(AT_FDCWD, sys::path_text(p).c_str(), AT_SYMLINK_NOFOLLOW);
}

bool is_link(const std::filesystem::path& p) {
  auto st = stat_no_follow(p);
  return st && S_ISLNK(st->st_mode);
}

bool exists_no_follow(const std::filesystem::path& p) { return stat_no_follow(p).has_value(); }

// Entries the launcher would not put in place: a name it refuses, or a file
// or link that did not land (its path passes through a link, or the link
// leads out of the installation and was removed).
void check_entries(const zip::Archive& archive, const std::filesystem::path& tree, std::vector<CheckLine>& out) {
  for (const zip::Entry& entry : archive.entries()) {
    auto path = installed_entry_path(entry.name);
    if (!path) {
      out.push_back({Level::error, fmt::format("archive entry `{}`: unsafe name; the launcher skips it", entry.name)});
      continue;
    }
    if (entry.is_directory || path->empty()) continue;
    if (!exists_no_follow(tree / *path)) {
      bool link = entry.unix_mode && (*entry.unix_mode & 0170000) == 0120000;
      std::string why = link ? "a link leading out of the installation; the launcher removes it"
                             : "the launcher does not install it (its path passes through a link)";
      out.push_back({Level::error, fmt::format("archive entry `{}`: {}", entry.name, why)});
    }
  }
}

// A client the launcher starts must keep its executable bit through the
// launcher's extraction, which takes it from the entry's recorded mode.
void check_executables(const Manifest& manifest, const std::filesystem::path& tree,
                       const std::vector<std::string>& executables, std::vector<CheckLine>& out) {
  for (const auto& path : executables) {
    if (!manifest.files.contains(path)) continue;
    auto st = stat_no_follow(tree / path);
    if (st && S_ISREG(st->st_mode) && (st->st_mode & S_IXUSR) == 0) {
      out.push_back({Level::error, fmt::format("file {}: the launcher starts it, but it installs without the "
                                               "executable bit (its archive entry records no such mode)",
                                               path)});
    }
  }
}

void check_files(const Manifest& manifest, const std::filesystem::path& tree, std::vector<CheckLine>& out) {
  FileMap installed = read_local_files(tree);
  for (const auto& [path, expected] : manifest.files) {
    auto it = installed.find(path);
    if (it != installed.end()) {
      if (it->second.hash != expected.hash) {
        out.push_back({Level::error, fmt::format("file {}: MD5 {} in the archive, the manifest says {}; every player "
                                                 "would fail verification",
                                                 path, it->second.hash, expected.hash)});
      }
    } else if (is_link(tree / path)) {
      out.push_back({Level::error, fmt::format("file {}: a link in the archive; the launcher counts only regular "
                                               "files, so it never counts as installed",
                                               path)});
    } else {
      out.push_back({Level::error, fmt::format("file {}: listed in the manifest but missing from the archive", path)});
    }
  }
}

// The chunk index as a launcher takes it: its size and MD5 as the manifest
// names them, then every entry it describes against the manifest and the
// archive, and every chunk inflated from the archive's bytes to its hash.
// A launcher refuses what fails here and fetches whole entries instead, so
// these are warnings: players still install, at full cost.
void check_chunk_index(const Manifest& manifest, std::string_view base, const zip::Archive& archive,
                       const std::filesystem::path& archive_path, std::vector<CheckLine>& out) {
  const ArchiveEntry& named = *manifest.chunk_index;
  auto warn = [&](std::string what) {
    out.push_back({Level::warning, fmt::format("chunk index {}: {}; launchers fetch changed large files whole",
                                               named.name, what)});
  };
  const std::string url =
      fmt::format("{}/{}?hash={}", base, http::percent_encode(named.name), http::percent_encode(named.hash));
  // One byte more than named, so a longer index shows as longer.
  auto got = http_probe(url, "GET", {}, static_cast<std::size_t>(std::min<std::uint64_t>(named.size, kIndexLimit)) + 1);
  if (!got || !http::is_success(got->status)) {
    return warn(fmt::format("cannot download {}: {}", url,
                            got ? http::status_text(got->status) : got.error().text));
  }
  Md5 md5;
  md5.update(got->body);
  const std::string hex = md5.finish().value_or("");
  if (got->body.size() != named.size || hex != named.hash) {
    return warn(fmt::format("{} bytes with MD5 {}, the manifest says {} bytes with MD5 {}", got->body.size(), hex,
                            named.size, named.hash));
  }
  auto index = chunks::decode_index(got->body);
  if (!index) return warn(fmt::format("not an index this launcher reads: {}", index.error().text));
  auto fd = sys::open_fd(archive_path, O_RDONLY | O_CLOEXEC);
  if (!fd) return warn(fmt::format("cannot read the archive: {}", fd.error().text));

  std::map<std::string_view, const zip::Entry*> entries;
  for (const zip::Entry& e : archive.entries()) entries.emplace(e.name, &e);
  std::size_t count = 0, bad = 0;
  std::string bytes;
  for (const chunks::IndexEntry& ix : index->entries) {
    auto listed = manifest.files.find(ix.name);
    auto entry = entries.find(ix.name);
    if (listed == manifest.files.end() || listed->second.hash != ix.md5 || listed->second.size != ix.size) {
      warn(fmt::format("entry `{}`: not the file the manifest lists", ix.name));
      ++bad;
      continue;
    }
    if (entry == entries.end() || entry->second->compressed_size != ix.compressed ||
        ix.data_offset < entry->second->local_header_offset + 30 + entry->second->raw_name.size()) {
      warn(fmt::format("entry `{}`: not where the archive holds it", ix.name));
      ++bad;
      continue;
    }
    std::uint64_t at = ix.data_offset;
    for (std::size_t i = 0; i < ix.chunks.size(); ++i) {
      const chunks::Chunk& c = ix.chunks[i];
      bytes.resize(c.compressed);
      auto read = sys::pread_all(fd->get(), bytes, at);
      auto data = read && *read == bytes.size() ? chunks::inflate_chunk(bytes, c.size)
                                                 : Result<std::string>(fail("the archive ends first"));
      if (!data || chunks::chunk_hash(*data) != c.hash) {
        warn(fmt::format("entry `{}`: chunk {} of {} does not inflate to its hash", ix.name, i + 1, ix.chunks.size()));
        ++bad;
        break;
      }
      at += c.compressed;
    }
    count += ix.chunks.size();
  }
  if (bad == 0) {
    out.push_back({Level::ok, fmt::format("chunk index {}: {} files, {} chunks, each inflates from the archive to "
                                          "its hash", named.name, index->entries.size(), count)});
  }
}

}  // namespace

std::vector<CheckLine> check_archive_deep(std::string_view base, const DeepOptions& options) {
  std::vector<CheckLine> out;
  std::string manifest_url = fmt::format("{}/manifest.json", base);
  auto reply = http_probe(manifest_url, "GET", {"Cache-Control: no-store"}, kManifestLimit);
  if (!reply || !http::is_success(reply->status)) {
    out.push_back({Level::error, fmt::format("deep: cannot fetch {}", manifest_url)});
    return out;
  }
  auto manifest = parse_manifest_text(reply->body);
  if (!manifest) {
    out.push_back({Level::error, fmt::format("deep: {} is not a valid manifest", manifest_url)});
    return out;
  }
  const ArchiveEntry& a = manifest->archive;
  std::string url = fmt::format("{}/{}?hash={}", base, http::percent_encode(a.name), http::percent_encode(a.hash));

  std::error_code ec;
  WorkDir work(options.work_dir.empty() ? std::filesystem::temp_directory_path(ec) : options.work_dir);
  if (work.path().empty()) {
    out.push_back({Level::error, "deep: cannot create a working folder for the archive"});
    return out;
  }
  const auto archive_path = work.path() / "archive.zip";
  auto got = download(url, archive_path, a.size, options);
  if (!got) {
    out.push_back({Level::error, fmt::format("archive {}: cannot download {}: {}", a.name, url, got.error().text)});
    return out;
  }
  std::size_t before = out.size();
  if (got->size != a.size) {
    out.push_back({Level::error, fmt::format("archive {}: {} bytes, the manifest says {}", a.name, got->size, a.size)});
  }
  if (got->md5 != a.hash) {
    out.push_back({Level::error, fmt::format("archive {}: MD5 {}, the manifest says {}; every download would fail its "
                                             "hash check", a.name, got->md5, a.hash)});
  }

  auto archive = zip::Archive::open(archive_path);
  if (!archive) {
    out.push_back({Level::error, fmt::format("archive {}: not a ZIP archive the launcher can read: {}", a.name,
                                             archive.error())});
    return out;
  }
  const auto tree = work.path() / "tree";
  if (auto extracted = extract_zip(archive_path, tree); !extracted) {
    out.push_back({Level::error, fmt::format("archive {}: the launcher's extraction fails: {}", a.name,
                                             extracted.error().text)});
    return out;
  }
  check_entries(*archive, tree, out);
  check_files(*manifest, tree, out);
  if (kModesKept) check_executables(*manifest, tree, options.executables, out);
  if (manifest->chunk_index) check_chunk_index(*manifest, base, *archive, archive_path, out);
  if (std::none_of(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                   [](const CheckLine& l) { return l.level == Level::error; })) {
    out.push_back({Level::ok, fmt::format("archive {}: {} bytes and MD5 as listed; all {} listed files install with "
                                          "their MD5", a.name, got->size, manifest->files.size())});
  }
  return out;
}

}  // namespace quarnel::publish
