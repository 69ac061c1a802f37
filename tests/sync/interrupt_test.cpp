// Ctrl-C on `quarnelctl sync` while the archive is on its way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/cdn.hpp"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

TEST(QuarnelctlSync, InterruptStopsTheTransferRemovesThePartialArchiveAndExits130) {
  testing::Cdn cdn;
  auto release = testing::make_release({{"quarn", std::string(100000, 'q')}});
  cdn.publish(release);
  cdn.on_archive([body = release.archive](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/zip", [body](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(body.data(), 100);
      for (int i = 0; i < 200 && sink.is_writable(); ++i) std::this_thread::sleep_for(50ms);
      return false;
    });
  });
  testing::TempDir root;
  const fs::path out = root.path() / "out.txt";
  const fs::path partial = root.path() / "temp" / "client.zip";
  const std::string install = (root.path() / "quarn").string();
  const std::string base = cdn.base();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    execl(QUARNELCTL, QUARNELCTL, "sync", "--cdn", base.c_str(), "--dir", install.c_str(), nullptr);
    _exit(127);
  }
  // The server has the request and sent its first bytes; the rest stalls.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cdn.archive_requests.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);
  // The kept file has the archive's length from the start, so a transfer
  // killed outright still leaves every byte at its place.
  std::error_code ec;
  EXPECT_EQ(fs::file_size(partial, ec), release.manifest.archive.size);
  auto interrupted = std::chrono::steady_clock::now();
  kill(child, SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
  auto took = std::chrono::steady_clock::now() - interrupted;

  EXPECT_LT(took, 1500ms);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  std::string printed = testing::read_file(out);
  EXPECT_TRUE(printed.ends_with("\ninterrupted: the run was stopped\n") || printed == "interrupted: the run was stopped\n")
      << printed;
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(cdn.archive_requests.load(), 1);
}

}  // namespace
}  // namespace quarnel
