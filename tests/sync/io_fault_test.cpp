// The system-call seam's positioned, truncating, relative and stat wrappers:
// what they do on a real file, how they cope with interrupted and short
// calls, and the failure each reports when its call fails: the OS's text
// with kind LocalIo and the error number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "disk_support.hpp"
#include "support/syscall_fault.hpp"
#include "sys/io.hpp"
#include "sys/os_error.hpp"

namespace {

using namespace disktest;
using quarnel::Error;
using quarnel::ErrorKind;
using quarnel::Result;
using quarnel::testing::SyscallFault;
namespace sys = quarnel::sys;

template <class T>
Error error_of(const Result<T>& r) {
  return r ? Error{"<success>"} : r.error();
}

// A directory holding "f" = "0123456789", opened read-write, and the
// directory itself, both opened before any fault is set up.
struct Files {
  TempDir t;
  sys::Fd dir, file;
  Files() {
    write_file(t / "f", "0123456789");
    dir = std::move(*sys::open_fd(t.path(), O_RDONLY | O_DIRECTORY));
    file = std::move(*sys::open_fd(t / "f", O_RDWR));
  }
};

TEST(SyscallSeam, WrappersActOnTheFile) {
  Files f;
  ASSERT_TRUE(sys::pwrite_all(f.file.get(), "ab", 4));
  EXPECT_EQ(read_file(f.t / "f"), "0123ab6789");

  char buf[16];
  auto whole = sys::pread_all(f.file.get(), buf, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(buf, *whole), "0123ab6789");
  auto tail = sys::pread_all(f.file.get(), buf, 8);  // fewer than asked: the end of the file
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::string(buf, *tail), "89");

  ASSERT_TRUE(sys::truncate_fd(f.file.get(), 3));
  auto st = sys::stat_at(f.dir.get(), "f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 3);
  auto same = sys::stat_at(f.file.get(), "", AT_EMPTY_PATH);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->st_ino, st->st_ino);

  ASSERT_TRUE(sys::rename_at(f.dir.get(), "f", f.dir.get(), "g"));
  auto opened = sys::open_at(f.dir.get(), "g", O_RDONLY);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(fcntl(opened->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(error_of(sys::open_at(f.dir.get(), "f", O_RDONLY)), quarnel::os_error(ENOENT));
  EXPECT_EQ(error_of(sys::stat_at(f.dir.get(), "f")), quarnel::os_error(ENOENT));
}

TEST(SyscallSeam, FoldersLinksAndModes) {
  Files f;
  const int dir = f.dir.get();
  ASSERT_TRUE(sys::mkdir_at(dir, "d", 0755));
  EXPECT_EQ(error_of(sys::mkdir_at(dir, "d")), quarnel::os_error(EEXIST));
  ASSERT_TRUE(sys::symlink_at("d", dir, "to-d"));
  ASSERT_TRUE(sys::symlink_at(std::string(40, 'x').c_str(), dir, "long"));

  auto listing = sys::list_dir(dir, ".");
  ASSERT_TRUE(listing) << listing.error();
  std::map<std::string, sys::DirEntry::Type> seen;
  for (const auto& e : *listing) seen[e.name] = e.type;
  using T = sys::DirEntry::Type;
  EXPECT_EQ(seen, (std::map<std::string, T>{{"f", T::File}, {"d", T::Dir}, {"to-d", T::Link}, {"long", T::Link}}));
  // A link to a folder is not listed through.
  EXPECT_EQ(error_of(sys::list_dir(dir, "to-d")).os_errno, ENOTDIR);

  // Targets up to the limit are read whole; one byte more is refused, not cut.
  EXPECT_EQ(sys::readlink_at(dir, "long", 40).value_or("<failed>"), std::string(40, 'x'));
  EXPECT_EQ(error_of(sys::readlink_at(dir, "long", 39)), quarnel::os_error(ENAMETOOLONG));
  EXPECT_EQ(error_of(sys::readlink_at(dir, "f")), quarnel::os_error(EINVAL));

  ASSERT_TRUE(sys::chmod_fd(f.file.get(), 0600));
  EXPECT_EQ(sys::stat_at(dir, "f")->st_mode & 0777, 0600u);

  EXPECT_EQ(error_of(sys::unlink_at(dir, "d")), quarnel::os_error(EISDIR));
  ASSERT_TRUE(sys::unlink_at(dir, "to-d"));  // the link, not what it points at
  ASSERT_TRUE(sys::unlink_at(dir, "d", AT_REMOVEDIR));
  ASSERT_TRUE(sys::unlink_at(dir, "long"));
  listing = sys::list_dir(dir, ".");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front().name, "f");
}

// The kernel may write or read less than asked, or be interrupted before
// doing anything; the wrappers carry on from where the call stopped.
TEST(SyscallSeam, InterruptedAndShortCallsAreResumed) {
  Files f;
  const sys::Syscalls saved = sys::syscalls();
  static int calls = 0;
  calls = 0;
  // Every other call is interrupted; the others move one byte.
  sys::syscalls().pwrite = [](int fd, const void* data, size_t, off_t offset) -> ssize_t {
    if (++calls % 2) return errno = EINTR, -1;
    return ::pwrite(fd, data, 1, offset);
  };
  sys::syscalls().pread = [](int fd, void* data, size_t, off_t offset) -> ssize_t {
    if (++calls % 2) return errno = EINTR, -1;
    return ::pread(fd, data, 1, offset);
  };
  sys::syscalls().ftruncate = [](int fd, off_t size) {
    if (++calls % 2) return errno = EINTR, -1;
    return ::ftruncate(fd, size);
  };
  auto wrote = sys::pwrite_all(f.file.get(), "WXYZ", 3);
  char buf[8];
  auto read = sys::pread_all(f.file.get(), buf, 2);
  auto cut = sys::truncate_fd(f.file.get(), 6);
  sys::syscalls() = saved;

  ASSERT_TRUE(wrote) << wrote.error();
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(std::string(buf, *read), "2WXYZ789");
  EXPECT_EQ(read_file(f.t / "f"), "012WXY");
}

TEST(SyscallSeam, EachFailingCallIsTheOsFailure) {
  struct Case {
    const char* name;
    SyscallFault::Call call;
    int error;
    std::function<Error(Files&)> run;
  };
  const Case cases[] = {
      {"pwrite", SyscallFault::Pwrite, ENOSPC,
       [](Files& f) { return error_of(sys::pwrite_all(f.file.get(), "ab", 4)); }},
      {"pread", SyscallFault::Pread, EIO,
       [](Files& f) {
         char buf[4];
         return error_of(sys::pread_all(f.file.get(), buf, 0));
       }},
      {"ftruncate", SyscallFault::Ftruncate, EFBIG,
       [](Files& f) { return error_of(sys::truncate_fd(f.file.get(), 2)); }},
      {"openat", SyscallFault::Openat, EMFILE,
       [](Files& f) { return error_of(sys::open_at(f.dir.get(), "f", O_RDONLY)); }},
      {"open", SyscallFault::Open, EACCES,
       [](Files& f) { return error_of(sys::open_fd(f.t / "f", O_RDONLY)); }},
      {"fstatat", SyscallFault::Fstatat, EOVERFLOW,
       [](Files& f) { return error_of(sys::stat_at(f.dir.get(), "f")); }},
      {"renameat", SyscallFault::Renameat, EXDEV,
       [](Files& f) { return error_of(sys::rename_at(f.dir.get(), "f", f.dir.get(), "g")); }},
      {"replace_file's open", SyscallFault::Open, EROFS,
       [](Files& f) { return error_of(sys::replace_file(f.t / "f", "new")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    Error error;
    {
      SyscallFault fault(c.call, c.error);
      error = c.run(f);
    }
    EXPECT_EQ(error, (Error{quarnel::os_error_text(c.error), ErrorKind::LocalIo, c.error}));
    // A failed call changed nothing.
    EXPECT_EQ(read_file(f.t / "f"), "0123456789");
    EXPECT_FALSE(fs::exists(f.t / "g"));
  }
}

}  // namespace
