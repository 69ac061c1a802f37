// Extraction when a system call of the seam fails: the archive's open, the
// temporary file's open, a write, the close that reports a deferred write
// error, and the rename into place. Each fails the entry with its fixed text,
// keeps the OS's kind and error number, leaves the previous file whole under
// its name and no temporary file behind; the next run without the fault
// converges.
#include <gtest/gtest.h>

#include <cerrno>

// Windows' C runtime has no quota error; the disk-full one stands in.
#ifndef EDQUOT
#define EDQUOT ENOSPC
#endif

#include "disk_support.hpp"
#include "support/syscall_fault.hpp"
#include "sync/install.hpp"
#include "sys/os_error.hpp"

namespace {

using namespace disktest;
using quarnel::Error;
using quarnel::ErrorKind;
using quarnel::testing::SyscallFault;

bool has_part_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".quarnel-part-")) return true;
  }
  return false;
}

TEST(ExtractFaults, FailingCallFailsTheEntryAndKeepsTheOldFile) {
  struct Case {
    SyscallFault::Call call;
    int error;
    const char* prefix;
  };
  const Case cases[] = {
      {SyscallFault::Open, EACCES, "Failed to open zip: "},
      {SyscallFault::Openat, ENOSPC, "Failed to create file: "},
      {SyscallFault::Write, EDQUOT, "Failed to extract file: "},
      {SyscallFault::Close, EIO, "Failed to create file: "},
      {SyscallFault::Renameat, EXDEV, "Failed to create file: "},
  };
  for (const auto& c : cases) {
    const std::string text = c.prefix + quarnel::os_error_text(c.error);
    SCOPED_TRACE(text);
    TempDir t;
    const fs::path dest = t / "dest";
    write_file(dest / "data" / "a.txt", "old a");
    python_zip(t / "a.zip", {{"data/", "", 040755}, {"data/a.txt", "new a"}, {"b.txt", "b"}});

    quarnel::Result<void> r;
    {
      SyscallFault fault(c.call, c.error);
      r = quarnel::extract_zip(t / "a.zip", dest);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{text, ErrorKind::LocalIo, c.error}));
    EXPECT_EQ(read_file(dest / "data" / "a.txt"), "old a");
    EXPECT_FALSE(has_part_file(dest / "data"));
    EXPECT_FALSE(fs::exists(dest / "b.txt"));  // nothing past the failing entry

    ASSERT_TRUE(quarnel::extract_zip(t / "a.zip", dest));
    EXPECT_EQ(read_file(dest / "data" / "a.txt"), "new a");
    EXPECT_EQ(read_file(dest / "b.txt"), "b");
  }
}

// A file new to the destination is created under its own name; when its
// writing fails, nothing of it stays under that name either.
TEST(ExtractFaults, FailingCallLeavesNoPartOfANewFile) {
  struct Case {
    SyscallFault::Call call;
    int error;
    const char* prefix;
  };
  const Case cases[] = {
      {SyscallFault::Openat, ENOSPC, "Failed to create file: "},
      {SyscallFault::Write, EDQUOT, "Failed to extract file: "},
      {SyscallFault::Close, EIO, "Failed to create file: "},
  };
  for (const auto& c : cases) {
    const std::string text = c.prefix + quarnel::os_error_text(c.error);
    SCOPED_TRACE(text);
    TempDir t;
    const fs::path dest = t / "dest";
    python_zip(t / "a.zip", {{"data/", "", 040755}, {"data/a.txt", "new a"}, {"b.txt", "b"}});

    quarnel::Result<void> r;
    {
      SyscallFault fault(c.call, c.error);
      r = quarnel::extract_zip(t / "a.zip", dest);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{text, ErrorKind::LocalIo, c.error}));
    EXPECT_TRUE(fs::is_empty(dest / "data"));
    EXPECT_FALSE(fs::exists(dest / "b.txt"));

    ASSERT_TRUE(quarnel::extract_zip(t / "a.zip", dest));
    EXPECT_EQ(read_file(dest / "data" / "a.txt"), "new a");
  }
}

}  // namespace
