#include "extract_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <deque>

#include "sys/io.hpp"
#include "sys/os_error.hpp"

namespace quarnel::extract {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLinkTarget = 64 * 1024;
constexpr int kMaxLinkHops = 40;

}  // namespace

TreeWriter::~TreeWriter() = default;

Result<void> TreeWriter::make_dir(const Components& comps) {
  std::string error;
  if (ensure_dirs(comps, comps.size(), error) == DirOutcome::Failed) {
    return fail(fmt::format("Failed to create dir: {}", error));
  }
  return {};
}

Result<bool> TreeWriter::make_parent(const Components& comps) {
  std::string error;
  switch (ensure_dirs(comps, comps.size() - 1, error)) {
    case DirOutcome::Failed: return fail(fmt::format("Failed to create parent dir: {}", error));
    case DirOutcome::ThroughLink: return false;
    case DirOutcome::Ready: break;
  }
  return true;
}

Result<void> TreeWriter::open_file(const Components& comps) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  const std::string rel = join(comps, comps.size());
  int fd = ::openat(dest_fd_.get(), rel.c_str(), kFlags, 0666);
  if (fd < 0 && errno == ELOOP) {
    // A link sits at this path: replace it rather than write through it.
    ::unlinkat(dest_fd_.get(), rel.c_str(), 0);
    fd = ::openat(dest_fd_.get(), rel.c_str(), kFlags, 0666);
  }
  if (fd < 0) return fail(fmt::format("Failed to create file: {}", os_error_text(errno)));
  file_fd_.reset(fd);
  return {};
}

Result<void> TreeWriter::write(const char* data, std::size_t size) {
  if (auto ok = sys::write_all(file_fd_.get(), std::string_view(data, size)); !ok) {
    return fail(std::move(ok.error()).wrapped("Failed to extract file: "));
  }
  return {};
}

void TreeWriter::close_file(std::optional<std::uint32_t> mode) {
  if (!file_fd_) return;
  if (mode) (void)::fchmod(file_fd_.get(), static_cast<mode_t>(*mode & 01777));
  file_fd_.reset();
}

Result<void> TreeWriter::make_link(const Components& comps, const std::string& target) {
  Components dir(comps.begin(), comps.end() - 1);
  if (!target_inside(dir, target)) return {};
  const std::string rel = join(comps, comps.size());
  ::unlinkat(dest_fd_.get(), rel.c_str(), 0);  // whatever is there; failures ignored
  if (::symlinkat(target.c_str(), dest_fd_.get(), rel.c_str()) != 0) {
    return fail(fmt::format("Failed to create symlink: {}", os_error_text(errno)));
  }
  links_.emplace_back(std::move(dir), rel);
  return {};
}

// Opens (creating when needed) the destination itself.
bool TreeWriter::open_dest(std::string& error) {
  if (dest_fd_) return true;
  std::error_code ec;
  fs::create_directories(dest_, ec);
  int fd = ::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = ec ? os_error_text(ec.value()) : os_error_text(errno);
    return false;
  }
  dest_fd_.reset(fd);
  return true;
}

// Makes the first `count` components real directories below the
// destination, never passing through a link. Directories known to exist
// are remembered, so an archive's many entries in one folder cost no system
// calls for it after the first.
TreeWriter::DirOutcome TreeWriter::ensure_dirs(const Components& comps, std::size_t count,
                                               std::string& error) {
  if (!open_dest(error)) return DirOutcome::Failed;
  std::string prefix;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) prefix += '/';
    prefix += comps[i];
    if (known_dirs_.contains(prefix)) continue;
    if (::mkdirat(dest_fd_.get(), prefix.c_str(), 0777) != 0) {
      int err = errno;
      struct stat st;
      if (::fstatat(dest_fd_.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = os_error_text(err);
        return DirOutcome::Failed;
      }
      if (S_ISLNK(st.st_mode)) return DirOutcome::ThroughLink;
      if (!S_ISDIR(st.st_mode)) {
        error = os_error_text(err);
        return DirOutcome::Failed;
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
  std::vector<char> link(4096);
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
    ssize_t n = ::readlinkat(dest_fd_.get(), rel.c_str(), link.data(), link.size());
    if (n < 0) continue;  // not a link, or nothing there yet
    if (++hops > kMaxLinkHops) return false;
    std::string_view text(link.data(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) == link.size() || text.empty() || text.front() == '/') {
      return false;
    }
    current.pop_back();
    Components more;
    split_into(text, more);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return true;
}

void TreeWriter::remove_escaped_links() {
  std::vector<char> buf(kMaxLinkTarget + 1);
  for (const auto& [dir, rel] : links_) {
    ssize_t n = ::readlinkat(dest_fd_.get(), rel.c_str(), buf.data(), buf.size());
    if (n < 0) continue;  // replaced meanwhile
    std::string_view target(buf.data(), static_cast<std::size_t>(n));
    if (!target_inside(dir, target)) ::unlinkat(dest_fd_.get(), rel.c_str(), 0);
  }
}

}  // namespace quarnel::extract
