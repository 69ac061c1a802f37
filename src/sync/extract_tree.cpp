#include "extract_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/io.hpp"
#include "sys/os_error.hpp"
#include "sys/proc.hpp"

namespace quarnel::extract {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinkHops = 40;

// Appends every link at or below `rel` (a directory relative to `root`, ""
// for the root itself) as a path relative to `root`. Only the directories
// are opened: this runs at every start, over every directory of the
// installation. A directory's listing is read whole before its
// subdirectories are entered; what cannot be listed is skipped.
void collect_links(int root, const std::string& rel, std::vector<std::string>& links) {
  auto listing = sys::list_dir(root, rel.empty() ? "." : rel.c_str());
  if (!listing) return;
  std::vector<std::string> subdirs;
  for (auto& entry : *listing) {
    if (entry.type != sys::DirEntry::Type::Link && entry.type != sys::DirEntry::Type::Dir) continue;
    std::string path = rel.empty() ? std::move(entry.name) : rel + '/' + entry.name;
    (entry.type == sys::DirEntry::Type::Link ? links : subdirs).push_back(std::move(path));
  }
  listing->clear();
  for (const auto& sub : subdirs) collect_links(root, sub, links);
}

}  // namespace

TreeWriter::TreeWriter(fs::path dest)
    : dest_(std::move(dest)), part_name_(fmt::format(".quarnel-part-{}", ::getpid())),
      umask_(sys::self_umask()) {}

TreeWriter::~TreeWriter() { abandon_file(); }

Result<void> TreeWriter::make_dir(const Components& comps) {
  auto made = ensure_dirs(comps, comps.size());
  if (!made) return fail(std::move(made.error()).wrapped("Failed to create dir: "));
  return {};
}

Result<bool> TreeWriter::make_parent(const Components& comps) {
  auto made = ensure_dirs(comps, comps.size() - 1);
  if (!made) return fail(std::move(made.error()).wrapped("Failed to create parent dir: "));
  return *made == DirOutcome::Ready;
}

Result<void> TreeWriter::open_file(const Components& comps, std::optional<std::uint32_t> mode, bool hash) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
  file_rel_ = join(comps, comps.size());
  // Most files of a fresh install: nothing stands at the name yet. Created
  // with the recorded mode, which the umask may narrow.
  const mode_t wanted = mode ? static_cast<mode_t>(*mode & 01777) : 0666;
  auto fd = sys::open_at(dest_fd_.get(), file_rel_.c_str(), kFlags | O_EXCL, wanted);
  direct_ = fd.has_value();
  if (!fd && fd.error().os_errno == EEXIST) {
    // Written under a name no release uses, then renamed over the release
    // name once complete, so a crash never leaves a part-written file where
    // the client looks for it.
    part_rel_ = join(comps, comps.size() - 1);
    if (!part_rel_.empty()) part_rel_ += '/';
    part_rel_ += part_name_;
    fd = sys::open_at(dest_fd_.get(), part_rel_.c_str(), kFlags, 0666);
    if (!fd && fd.error().os_errno == ELOOP) {
      (void)sys::unlink_at(dest_fd_.get(), part_rel_.c_str());
      fd = sys::open_at(dest_fd_.get(), part_rel_.c_str(), kFlags, 0666);
    }
  }
  if (!fd) return fail(std::move(fd.error()).wrapped("Failed to create file: "));
  file_fd_ = std::move(*fd);
  // The recorded mode is applied as it is, whatever the umask; a file just
  // created already has it when the umask takes none of its bits, which
  // saves a system call on nearly every file of a fresh install.
  const bool has_mode = direct_ && umask_ && (wanted & ~*umask_) == wanted;
  if (mode && !has_mode) (void)sys::chmod_fd(file_fd_.get(), wanted);
  if (hash) md5_.emplace();
  return {};
}

Result<void> TreeWriter::write(const char* data, std::size_t size) {
  if (auto ok = sys::write_all(file_fd_.get(), std::string_view(data, size)); !ok) {
    return fail(std::move(ok.error()).wrapped("Failed to extract file: "));
  }
  if (md5_) md5_->update(data, size);
  return {};
}

Result<void> TreeWriter::close_file(std::optional<std::string> digest) {
  if (!file_fd_) return {};
  if (md5_) {
    if (auto hex = md5_->finish()) digest = std::move(*hex);
    md5_.reset();
  }
  // Close reports a write the kernel had deferred (EIO, ENOSPC on some file
  // systems); the file is then not whole and must not take the release name.
  // The stats once complete: the last write set the times (the mode was
  // set first), and a rename changes the change time.
  std::optional<sys::Stat> complete;
  if (digest && direct_) {
    if (auto st = sys::stat_at(file_fd_.get(), "", AT_EMPTY_PATH)) complete = *st;
  }
  auto done = sys::close_fd(file_fd_);
  if (done && !direct_) done = rename_part();
  if (!done) (void)sys::unlink_at(dest_fd_.get(), direct_ ? file_rel_.c_str() : part_rel_.c_str());
  part_rel_.clear();
  if (!done) return fail(std::move(done.error()).wrapped("Failed to create file: "));
  if (digest && !direct_) {
    if (auto st = sys::stat_at(dest_fd_.get(), file_rel_.c_str(), AT_SYMLINK_NOFOLLOW)) complete = *st;
  }
  if (digest && complete) {
    written_.insert_or_assign(file_rel_, WrittenFile{std::move(*digest), file_stat(*complete)});
  } else if (!written_.empty()) {
    written_.erase(file_rel_);  // an earlier entry's bytes are gone: read again by the verification
  }
  return {};
}

// rename(2) replaces a file or a link but not a directory; a directory at a
// file's path is no longer part of the release and goes.
Result<void> TreeWriter::rename_part() {
  const int dir = dest_fd_.get();
  auto renamed = sys::rename_at(dir, part_rel_.c_str(), dir, file_rel_.c_str());
  if (!renamed && is_real_dir(file_rel_)) {
    remove_tree(file_rel_);
    renamed = sys::rename_at(dir, part_rel_.c_str(), dir, file_rel_.c_str());
  }
  return renamed;
}

void TreeWriter::abandon_file() {
  md5_.reset();
  if (!file_fd_) return;
  file_fd_.reset();
  (void)sys::unlink_at(dest_fd_.get(), direct_ ? file_rel_.c_str() : part_rel_.c_str());
  part_rel_.clear();
}

bool TreeWriter::is_real_dir(const std::string& rel) const {
  auto st = sys::stat_at(dest_fd_.get(), rel.c_str(), AT_SYMLINK_NOFOLLOW);
  return st && S_ISDIR(st->st_mode);
}

// Removes a directory below the destination with everything in it. Its
// parents were checked to be real directories, and links inside it are
// removed, never followed.
void TreeWriter::remove_tree(const std::string& rel) {
  std::error_code ec;
  fs::remove_all(dest_ / rel, ec);
  std::erase_if(known_dirs_, [&](const std::string& d) {
    return d == rel || (d.size() > rel.size() && d.starts_with(rel) && d[rel.size()] == '/');
  });
}

Result<void> TreeWriter::make_link(const Components& comps, const std::string& target) {
  Components dir(comps.begin(), comps.end() - 1);
  if (!target_inside(dir, target)) return {};
  const std::string rel = join(comps, comps.size());
  if (is_real_dir(rel)) remove_tree(rel);  // the link takes the directory's place
  (void)sys::unlink_at(dest_fd_.get(), rel.c_str());  // whatever is there; failures ignored
  if (auto made = sys::symlink_at(target.c_str(), dest_fd_.get(), rel.c_str()); !made) {
    return fail(std::move(made.error()).wrapped("Failed to create symlink: "));
  }
  made_links_.insert(rel);
  return {};
}

// Opens (creating when needed) the destination itself.
Result<void> TreeWriter::open_dest() {
  if (dest_fd_) return {};
  std::error_code ec;
  fs::create_directories(dest_, ec);
  auto fd = sys::open_fd(dest_, O_RDONLY | O_DIRECTORY);
  // Why the directory could not be made says more than the open after it.
  if (!fd) return ec ? os_failure(ec) : fail(std::move(fd.error()));
  dest_fd_ = std::move(*fd);
  return {};
}

// Makes the first `count` components real directories below the
// destination, never passing through a link. Directories known to exist
// are remembered, so an archive's many entries in one folder cost no system
// calls for it after the first.
Result<TreeWriter::DirOutcome> TreeWriter::ensure_dirs(const Components& comps, std::size_t count) {
  QUARNEL_TRY(open_dest());
  std::string prefix;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) prefix += '/';
    prefix += comps[i];
    if (known_dirs_.contains(prefix)) continue;
    if (auto made = sys::mkdir_at(dest_fd_.get(), prefix.c_str()); !made) {
      auto st = sys::stat_at(dest_fd_.get(), prefix.c_str(), AT_SYMLINK_NOFOLLOW);
      if (!st) return fail(std::move(made.error()));
      if (S_ISLNK(st->st_mode) && made_links_.contains(prefix)) return DirOutcome::ThroughLink;
      if (!S_ISDIR(st->st_mode)) {
        // A file, or a link left by an earlier release or the player, stands
        // where this release has a directory: it goes, and nothing is ever
        // written through it.
        QUARNEL_TRY(sys::unlink_at(dest_fd_.get(), prefix.c_str()));
        QUARNEL_TRY(sys::mkdir_at(dest_fd_.get(), prefix.c_str()));
      }
    }
    known_dirs_.insert(prefix);
  }
  return DirOutcome::Ready;
}

// Whether `target`, taken relative to the directory `dir` (components below
// the destination), stays inside the destination: lexically, and once more
// following the links already present below the destination.
bool TreeWriter::target_inside(const Components& dir, std::string_view target) const {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) {
    return false;
  }
  Components parts;
  split_into(target, parts);
  std::size_t depth = dir.size();
  for (const auto& c : parts) {
    if (c == ".") continue;
    if (c == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return resolves_inside(dir, parts);
}

bool TreeWriter::resolves_inside(Components current, const Components& parts) const {
  std::deque<std::string> pending(parts.begin(), parts.end());
  int hops = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (current.empty()) return false;
      current.pop_back();
      continue;
    }
    current.push_back(std::move(c));
    std::string rel = join(current, current.size());
    auto link = sys::readlink_at(dest_fd_.get(), rel.c_str(), kMaxLinkTarget);
    if (!link && link.error().os_errno == ENAMETOOLONG) return false;  // no archive link is that long
    if (!link) continue;  // not a link, or nothing there yet
    if (++hops > kMaxLinkHops) return false;
    const std::string& text = *link;
    if (text.empty() || text.front() == '/') return false;
    current.pop_back();
    Components more;
    split_into(text, more);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return true;
}

// Every link below the destination, whoever made it: one from an earlier
// release can start to point outside once this one adds a link it passes
// through, and a run that stopped early has had no other check.
void TreeWriter::remove_escaped_links() {
  if (!dest_fd_ && !fs::exists(fs::symlink_status(dest_))) return;
  if (!open_dest()) return;
  std::vector<std::string> links;
  collect_links(dest_fd_.get(), "", links);
  for (const auto& rel : links) {
    auto target = sys::readlink_at(dest_fd_.get(), rel.c_str(), kMaxLinkTarget);
    // Longer than any link an archive may make: not followed to judge it.
    const bool too_long = !target && target.error().os_errno == ENAMETOOLONG;
    if (!target && !too_long) continue;
    Components dir;
    split_into(rel, dir);
    dir.pop_back();
    if (too_long || !target_inside(dir, *target)) (void)sys::unlink_at(dest_fd_.get(), rel.c_str());
  }
}

void remove_escaping_links(const std::filesystem::path& dest) {
  TreeWriter(dest).remove_escaped_links();
}

}  // namespace quarnel::extract
