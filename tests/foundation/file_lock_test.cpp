// The installation lock's system lock, on every system: a second open of the
// lock file is refused while the first holds it, and a waiter gets it as
// soon as the holder lets go.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/files.hpp"
#include "sys/file_lock.hpp"
#include "sys/io.hpp"

namespace {

using namespace quarnel;

TEST(FileLock, HeldUntilClosedAndAWaiterGetsItThen) {
  testsupport::TempDir tmp;
  const auto path = tmp / "install.lock";
  auto first = sys::open_fd(path, O_RDWR | O_CREAT, 0644);
  auto second = sys::open_fd(path, O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(first && second);

  auto got = sys::try_lock_exclusive(first->get());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got);
  got = sys::try_lock_exclusive(second->get());
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got) << "two holders of one exclusive lock";

  std::thread holder_leaves([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first->reset();
  });
  auto waited = sys::lock_exclusive(second->get());
  holder_leaves.join();
  ASSERT_TRUE(waited) << waited.error();

  auto third = sys::open_fd(path, O_RDWR, 0);
  ASSERT_TRUE(third);
  got = sys::try_lock_exclusive(third->get());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << "the waiter does not hold the lock";
}

}  // namespace
