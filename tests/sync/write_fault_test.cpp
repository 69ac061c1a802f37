// The download's own writes failing: the archive's write and its final
// close, where a delayed write error surfaces. Each fails every attempt with
// the OS's text and leaves no temp directory behind.
#include <gtest/gtest.h>

#include "sync/run.hpp"
#include "net/http_client.hpp"
#include "support/cdn.hpp"
#include "support/syscall_fault.hpp"

namespace quarnel {
namespace {

using testing::SyscallFault;

struct WriteFaultCase {
  SyscallFault::Call call;
  int error;
  const char* last_error;
};

TEST(DownloadWriteFaults, ArchiveWriteAndFinalCloseFailures) {
  const WriteFaultCase cases[] = {
      {SyscallFault::Pwrite, ENOSPC, "Attempt 4: Write error: No space left on device (os error 28)"},
      {SyscallFault::Close, EIO, "Attempt 4: Flush error: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_error);
    testing::Cdn cdn;
    testing::TempDir root;
    testing::EventLog log;
    auto release = testing::make_release({{"quarn", "#!/bin/sh\n"}, {"data/a.txt", std::string(70000, 'a')}});
    cdn.publish(release);
    const fs::path install = root.path() / "Quarnel" / "quarn";
    auto client = http::make_client();
    ASSERT_TRUE(client.has_value());

    Result<DownloadOutcome> r;
    {
      SyscallFault fault(c.call, c.error);
      r = synchronise(log.app(), **client, cdn.base(), install, [] { return false; });
    }
    ASSERT_TRUE(r.has_value());
    auto* failed = std::get_if<outcome::Failed>(&*r);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->complete.errors, std::vector<std::string>{c.last_error});
    EXPECT_EQ(cdn.archive_requests.load(), 4);
    EXPECT_FALSE(fs::exists(root.path() / "Quarnel" / "temp"));
  }
}

}  // namespace
}  // namespace quarnel
