#include "sync/install_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "record_format.hpp"
#include "sys/file_lock.hpp"
#include "sys/io.hpp"
#include "sys/os_error.hpp"

namespace quarnel {

namespace {

// "DIR" + suffix in DIR's parent, for any spelling of DIR: "quarn/." would
// otherwise put the file inside the installation, as "quarn/..lock".
fs::path beside(const fs::path& install_dir, std::string_view suffix) {
  fs::path out = normal_install_dir(install_dir);
  out += suffix;
  return out;
}

bool executable_now(const fs::path& file) {
  const auto st = sys::stat_at(AT_FDCWD, sys::path_text(file).c_str(), AT_SYMLINK_NOFOLLOW);
  return st && S_ISREG(st->st_mode) && (st->st_mode & S_IXUSR);
}

}  // namespace

fs::path install_lock_path(const fs::path& install_dir) { return beside(install_dir, ".lock"); }
fs::path install_record_path(const fs::path& install_dir) {
  return beside(install_dir, ".installed.json");
}

Result<InstallLock> InstallLock::acquire(const fs::path& install_dir,
                                         const std::function<void()>& on_wait) {
  const fs::path path = install_lock_path(install_dir);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  auto fd = sys::open_fd(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return fail(std::move(fd.error()).wrapped("Failed to open the installation lock: "));
  auto locked = sys::try_lock_exclusive(fd->get());
  if (!locked) return fail(std::move(locked.error()).wrapped("Failed to lock the installation: "));
  if (!*locked) {
    if (on_wait) on_wait();
    if (auto waited = sys::lock_exclusive(fd->get()); !waited) {
      return fail(std::move(waited.error()).wrapped("Failed to lock the installation: "));
    }
  }
  return InstallLock(std::move(*fd));
}

sys::MappedFile map_install_record(const fs::path& install_dir) {
  auto mapped = sys::MappedFile::open(install_record_path(install_dir));
  return mapped ? std::move(*mapped) : sys::MappedFile();
}

std::optional<InstallRecord> read_install_record(const fs::path& install_dir) {
  sys::MappedFile text = map_install_record(install_dir);
  if (text.view().empty()) return std::nullopt;
  return parse_install_record(text.view());
}

Result<void> write_install_record(const fs::path& install_dir, const Manifest& manifest,
                                  const Inventory* checked, const std::optional<InstallRecord>* previous) {
  std::vector<std::string> now;
  for (const auto& [path, entry] : manifest.files) {
    // The inventory's stat saves a call per file.
    if (checked) {
      if (auto it = checked->stats.files.find(path); it != checked->stats.files.end()) {
        if (S_ISREG(it->second.mode) && (it->second.mode & S_IXUSR)) now.push_back(path);
        continue;
      }
    }
    if (executable_now(install_dir / path)) now.push_back(path);
  }
  std::sort(now.begin(), now.end());
  InstallRecord next{manifest.version, std::move(now), std::nullopt, {}};
  if (checked) {
    next.cache = cache_from(install_dir, manifest.version, manifest.files, checked->files, checked->stats);
    // Named only when the cache covers the whole manifest.
    if (next.cache->files.size() == manifest.files.size()) next.manifest_digest = manifest.digest;
  }
  // Most runs find the installation current and trust every stat: leave an
  // unchanged record be rather than rewrite megabytes on every start.
  std::optional<InstallRecord> reread;
  if (!previous) {
    reread = read_install_record(install_dir);
    previous = &reread;
  }
  const auto& old = *previous;
  if (old && old->version == next.version && old->executables == next.executables &&
      old->manifest_digest == next.manifest_digest &&
      (next.cache ? cache_unchanged(old->cache, *next.cache) : !old->cache)) {
    return {};
  }
  return sys::replace_file(install_record_path(install_dir), record_format::text_of(next));
}

Result<void> write_install_marker(const fs::path& install_dir, const Manifest& manifest) {
  return sys::replace_file(install_record_path(install_dir),
                           record_format::text_of(InstallRecord{manifest.version, {}, std::nullopt, {}}));
}

void forget_lost_executables(FileMap& local, const fs::path& install_dir,
                             const std::optional<InstallRecord>& record) {
  if (!record) return;
  for (const auto& path : record->executables) {
    if (local.contains(path) && !executable_now(install_dir / path)) local.erase(path);
  }
}

}  // namespace quarnel
