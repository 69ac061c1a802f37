// Installing a release archive over an installation, and the restart.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "updater/fixtures.hpp"
#include "updater/install.hpp"
#include "updater/service.hpp"

namespace quarnel::updater {
namespace {

using namespace quarnel::test;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(BundlePath, MacosRules) {
  EXPECT_EQ(*macos_bundle_path("/Applications/Quarnel Launcher.app/Contents/MacOS"),
            fs::path("/Applications/Quarnel Launcher.app"));
  EXPECT_EQ(*macos_bundle_path("/Users/me/bin"), fs::path("/Users/me/bin"));
  auto missing = macos_bundle_path("Contents/MacOS");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to determine updater package extract path.");
  EXPECT_EQ(*install_root(Platform::Macos, "/A/Q.app/Contents/MacOS/quarnel-launcher"),
            fs::path("/A/Q.app"));
  EXPECT_EQ(*install_root(Platform::Linux, "/home/me/.local/share/quarnel-launcher/quarnel-launcher"),
            fs::path("/home/me/.local/share/quarnel-launcher"));
}

// An installation with a launcher that prints its version, and a file that
// only the old version has.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root / "quarnel-launcher", "#!/bin/sh\necho 0.2.1\n", fs::perms(0755));
    write_file(root / "old-only.txt", "old");
  }

  // Every file below the installation with its content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      files[fs::relative(e.path(), dir.path()).string()] =
          e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    return files;
  }

  static std::string release(std::vector<TarEntry> extra = {}) {
    std::vector<TarEntry> entries = {
        {"quarnel-launcher-0.3.0/", "", TarEntry::Dir},
        {"quarnel-launcher-0.3.0/quarnel-launcher", "#!/bin/sh\necho 0.3.0 \"$@\"\n",
         TarEntry::File, "", 0755},
        {"quarnel-launcher-0.3.0/share/readme.txt", "new"},
    };
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_targz(entries);
  }

  InstallOptions options() const {
    InstallOptions o;
    o.root = root;
    o.required_file = "quarnel-launcher";
    return o;
  }

  TempDir dir;
  fs::path root = dir.path() / "quarnel-launcher";
};

TEST_F(Install, ReplacesTheInstallationAndTheNewLauncherStarts) {
  auto ok = install_archive(
      bytes_of(release({{"quarnel-launcher-0.3.0/share/link", "", TarEntry::Symlink, "readme.txt"},
                        {"quarnel-launcher-0.3.0/share/hard", "", TarEntry::Hardlink,
                         "quarnel-launcher-0.3.0/share/readme.txt"}})),
      options());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto files = snapshot();
  EXPECT_EQ(files.count("quarnel-launcher/old-only.txt"), 0u);  // replaced, not merged
  EXPECT_EQ(files["quarnel-launcher/share/readme.txt"], "new");
  EXPECT_EQ(read_file(root / "share/link"), "new");
  EXPECT_EQ(read_file(root / "share/hard"), "new");
  // Nothing left beside the installation.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  auto run = run_command((root / "quarnel-launcher").string());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "0.3.0\n");
}

TEST_F(Install, RefusedArchivesLeaveTheInstallationUntouched) {
  const auto before = snapshot();
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {"dot-dot", release({{"quarnel-launcher-0.3.0/../../escaped", "x"}}),
       "Refusing the update archive: the entry quarnel-launcher-0.3.0/../../escaped would land "
       "outside the new folder"},
      {"absolute", release({{"/tmp/quarnel-escaped", "x"}}),
       "Refusing the update archive: the entry /tmp/quarnel-escaped would land outside the new "
       "folder"},
      {"second top-level folder", release({{"other/file", "x"}}),
       "Refusing the update archive: it must hold one top-level folder, found other/file"},
      {"file beside the folder", release({{"loose.txt", "x"}}),
       "Refusing the update archive: it must hold one top-level folder, found loose.txt"},
      {"write through a link",
       release({{"quarnel-launcher-0.3.0/out", "", TarEntry::Symlink, dir.path().string()},
                {"quarnel-launcher-0.3.0/out/escaped", "x"}}),
       "Extraction failed: quarnel-launcher-0.3.0/out/escaped: "},
      {"hard link outside",
       release({{"quarnel-launcher-0.3.0/hl", "", TarEntry::Hardlink, "../../etc/passwd"}}),
       "Refusing the update archive: the link quarnel-launcher-0.3.0/hl would reach outside the "
       "new folder"},
      {"no launcher", make_targz({{"pkg/readme.txt", "x"}}),
       "Refusing the update archive: its folder has no quarnel-launcher"},
      {"no files", make_targz({{"pkg/", "", TarEntry::Dir}}),
       "Refusing the update archive: it holds no files"},
      {"not an archive", "definitely not gzip", "Extraction failed: "},
  };
  for (const auto& c : cases) {
    auto r = install_archive(bytes_of(c.archive), options());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.name << ": " << r.error().text;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/quarnel-escaped"));
}

TEST_F(Install, FailedMoveIntoPlaceRestoresTheOldInstallation) {
  const auto before = snapshot();
  InstallOptions o = options();
  int calls = 0;
  o.rename = [&](const fs::path& from, const fs::path& to) {
    // The second move (new folder into place) fails.
    if (++calls == 2) return std::make_error_code(std::errc::io_error);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto r = install_archive(bytes_of(release()), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Failed to move the new launcher into place: ")) << r.error().text;
  EXPECT_EQ(r.error().kind, ErrorKind::LocalIo);
  EXPECT_EQ(r.error().os_errno, EIO);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(run_command((root / "quarnel-launcher").string()).output, "0.2.1\n");
}

TEST_F(Install, FailedMoveAsideChangesNothing) {
  const auto before = snapshot();
  InstallOptions o = options();
  o.rename = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  auto r = install_archive(bytes_of(release()), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Error{"Failed to move the current launcher aside: Permission denied",
                              ErrorKind::LocalIo, EACCES}));
  EXPECT_EQ(snapshot(), before);
}

TEST(InstallGuard, RefusesSystemDirectories) {
  const std::string archive = make_targz({{"pkg/quarnel-launcher", "x"}});
  auto r = install_archive(bytes_of(archive), InstallOptions{"/usr/bin", std::nullopt, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Refusing to replace the system directory /usr/bin");
}

TEST(Restart, ExecutesTheInstalledLauncherWithTheArguments) {
  TempDir dir;
  const fs::path exe = dir.path() / "launcher";
  write_file(exe, "#!/bin/sh\necho restarted \"$@\"\n", fs::perms(0755));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    auto r = restart(exe, {"--flag", "two words"});
    _exit(r.has_value() ? 3 : 4);  // only reached when the exec failed
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, "restarted --flag two words\n");

  auto missing = restart(dir.path() / "gone", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.starts_with("Failed to restart ")) << missing.error().text;
  EXPECT_EQ(missing.error(), (Error{fmt::format("Failed to restart {}: No such file or directory",
                                                (dir.path() / "gone").string()),
                                    ErrorKind::LocalIo, ENOENT}));
}

}  // namespace
}  // namespace quarnel::updater
