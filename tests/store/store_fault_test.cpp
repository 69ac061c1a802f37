// Saving settings when the disk refuses: the flush to disk or the rename that
// makes the new file current fails. The old file stays as it was and no
// temporary file is left beside it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/store_file.hpp"
#include "support/files.hpp"
#include "support/syscall_fault.hpp"

namespace quarnel::store {
namespace {

using testing::SyscallFault;

TEST(StoreWriteFaults, FsyncOrRenameFailureKeepsTheOldFile) {
  const struct {
    SyscallFault::Call call;
    int error;
    const char* text;
  } cases[] = {
      {SyscallFault::Fsync, EIO, "Input/output error (os error 5)"},
      {SyscallFault::Rename, EXDEV, "Invalid cross-device link (os error 18)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    ASSERT_TRUE(write_store_file(file, Json{{"autoPlay", false}}));

    Result<void> written;
    {
      SyscallFault fault(c.call, c.error);
      written = write_store_file(file, Json{{"autoPlay", true}});
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.text);
    EXPECT_EQ(written.error().kind, ErrorKind::LocalIo);
    EXPECT_EQ(written.error().os_errno, c.error);
    EXPECT_EQ(read_store_file(file), (Json{{"autoPlay", false}}));
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
  }
}

}  // namespace
}  // namespace quarnel::store
