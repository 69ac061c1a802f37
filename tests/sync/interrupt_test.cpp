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

// `quarnelctl sync` in a child process, its output in `out`.
pid_t start_sync(const std::string& base, const std::string& install, const fs::path& out) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    execl(QUARNELCTL, QUARNELCTL, "sync", "--cdn", base.c_str(), "--dir", install.c_str(), nullptr);
    _exit(127);
  }
  return child;
}

TEST(QuarnelctlSync, InterruptStopsTheTransferRemovesThePartialArchiveAndExits130) {
  testing::Cdn cdn;
  auto release = testing::make_release({{"quarn", std::string(100000, 'q')}});
  cdn.publish(release);
  cdn.on_archive([body = release.archive](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/zip", [body](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(body.data(), 100);
      for (int i = 0; i < 600 && sink.is_writable(); ++i) std::this_thread::sleep_for(50ms);
      return false;
    });
  });
  testing::TempDir root;
  const fs::path out = root.path() / "out.txt";
  const fs::path partial = root.path() / "temp" / "client.zip";
  const std::string install = (root.path() / "quarn").string();
  const std::string base = cdn.base();

  const pid_t child = start_sync(base, install, out);
  ASSERT_GE(child, 0);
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

  // Well short of the server's 30 s stall: the run did not wait for it (a
  // loose bound, so a loaded machine does not fail it).
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  std::string printed = testing::read_file(out);
  EXPECT_TRUE(printed.ends_with("\ninterrupted: the run was stopped\n") || printed == "interrupted: the run was stopped\n")
      << printed;
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(cdn.archive_requests.load(), 1);
}

// Killed outright mid-transfer: what the sidecar names as held is kept, and
// the next run asks only for the rest.
TEST(QuarnelctlSync, AKilledTransferIsResumedByTheNextRun) {
  testing::Cdn cdn;
  auto release = testing::make_release({{"quarn", testsupport::random_bytes(20u << 20, 9)}});
  cdn.publish(release);
  cdn.ranges = true;  // answers carry a validator
  constexpr std::size_t kSent = 12u << 20;
  cdn.on_archive([body = release.archive](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/zip", [body](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset < kSent) return sink.write(body.data() + offset, std::min<std::size_t>(1u << 20, kSent - offset));
      for (int i = 0; i < 600 && sink.is_writable(); ++i) std::this_thread::sleep_for(50ms);
      return false;
    });
  });
  testing::TempDir root;
  const fs::path sidecar = root.path() / "temp" / "client.zip.ranges.json";
  const std::string install = (root.path() / "quarn").string();
  const std::string base = cdn.base();
  const fs::path out = root.path() / "out.txt";

  const pid_t child = start_sync(base, install, out);
  ASSERT_GE(child, 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(sidecar) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(sidecar)) << "no held bytes were ever recorded";
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);

  cdn.publish(release);
  auto again = testsupport::run_captured(std::string(QUARNELCTL) + " sync --cdn '" + base + "' --dir '" + install + "'");
  EXPECT_EQ(again.status, 0) << again.out;
  // The sidecar is saved once 8 MiB more arrived, at the first chunk's end
  // past that mark: the rest is asked for from there.
  EXPECT_NE(again.out.find("resumed at 8.0 MiB"), std::string::npos) << again.out;
  const std::string range = cdn.archive_ranges().back();
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
  const auto from = std::stoull(range.substr(6, range.size() - 7));
  EXPECT_GE(from, 8u << 20);
  EXPECT_LT(from, kSent);
  EXPECT_EQ(testing::read_file(root.path() / "quarn" / "quarn"), release.files.at("quarn"));
}

}  // namespace
}  // namespace quarnel
