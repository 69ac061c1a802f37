#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "io_platform.hpp"
#include "sys/os_error.hpp"

namespace quarnel::sys::detail {

namespace {

// open(2) and openat(2) are variadic; the table holds fixed signatures.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_openat(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}

}  // namespace

Syscalls real_syscalls() {
  return Syscalls{real_open, real_openat, ::write,     ::pread,      ::pwrite,  ::ftruncate,
                  ::fstatat, ::close,      ::fsync,     ::rename,     ::renameat, ::mkdirat,
                  ::unlinkat, ::symlinkat, ::readlinkat, ::fchmod};
}

std::unexpected<Error> call_failure() { return os_failure(errno); }

std::string path_text(const std::filesystem::path& path) { return path.native(); }
std::filesystem::path text_path(const std::string& text) { return std::filesystem::path(text); }

}  // namespace quarnel::sys::detail

namespace quarnel::sys {

Result<std::vector<DirEntry>> list_dir(int dir, const char* path) {
  auto fd = QUARNEL_TRY(open_at(dir, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> listing(::fdopendir(fd.get()));
  if (!listing) return os_failure(errno);
  (void)fd.release();  // the listing owns the descriptor now
  std::vector<DirEntry> out;
  // The types the listing reports, so nothing is stat'ed on file systems
  // that report them: this runs over every folder of an installation.
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      auto st = stat_at(::dirfd(listing.get()), e->d_name, AT_SYMLINK_NOFOLLOW);
      if (!st) continue;
      type = S_ISLNK(st->st_mode) ? DT_LNK : S_ISDIR(st->st_mode) ? DT_DIR : S_ISREG(st->st_mode) ? DT_REG : DT_FIFO;
    }
    const auto kind = type == DT_REG   ? DirEntry::Type::File
                      : type == DT_DIR ? DirEntry::Type::Dir
                      : type == DT_LNK ? DirEntry::Type::Link
                                       : DirEntry::Type::Other;
    out.push_back({std::string(name), kind});
  }
  return out;
}

}  // namespace quarnel::sys
