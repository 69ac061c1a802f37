// The ZIP install form (Windows'): unpacked beside the installation, then
// swapped in file by file. Runs natively and under Wine; the archives are
// written by the test itself.
#include <gtest/gtest.h>

#include <map>

#include "support/files.hpp"
#include "support/zip_writer.hpp"
#include "updater/install.hpp"

namespace quarnel::updater {
namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::zip_archive;
using testsupport::ZipItem;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kTop = "quarnel-launcher-0.3.0/";

class ZipInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "data" / "sub");
    fs::create_directories(root / "docs");
    write_file(root / "quarnel-launcher.exe", "old launcher");
    write_file(root / "old-only.txt", "old");
    write_file(root / "data" / "sub" / "kept.txt", "old kept");
    write_file(root / "docs" / "guide.txt", "old guide");
  }

  // Everything below the folder holding the installation, so whatever an
  // install leaves beside it shows too.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      files[e.path().lexically_relative(dir.path()).generic_string()] =
          e.is_directory() ? "<dir>" : read_file(e.path());
    }
    return files;
  }

  static std::vector<ZipItem> release_items() {
    return {
        {kTop, "", 040755},
        {kTop + "quarnel-launcher.exe", "new launcher", 0100755, true},
        {kTop + "share/readme.txt", "new readme"},
        {kTop + "data/sub/kept.txt", "new kept"},
        // An old folder's name now names a file.
        {kTop + "docs", "docs is a file now"},
    };
  }
  static std::string release(std::vector<ZipItem> extra = {}) {
    auto items = release_items();
    items.insert(items.end(), extra.begin(), extra.end());
    return zip_archive(items);
  }

  InstallOptions options() const {
    InstallOptions o;
    o.root = root;
    o.required_file = "quarnel-launcher.exe";
    return o;
  }

  TempDir dir;
  fs::path root = dir.path() / "Quarnel Launcher";
};

TEST_F(ZipInstall, GoodReleaseReplacesTheInstallationAndLeavesNothingBeside) {
  auto ok = install_zip_archive(
      bytes_of(release({{"quarnel-launcher-0.3.0\\bin\\tool.dll", "written on Windows"},
                        {kTop + "empty/", "", 040755}})),
      options());
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  const std::map<std::string, std::string> expected = {
      {"Quarnel Launcher", "<dir>"},
      {"Quarnel Launcher/quarnel-launcher.exe", "new launcher"},
      {"Quarnel Launcher/share", "<dir>"},
      {"Quarnel Launcher/share/readme.txt", "new readme"},
      {"Quarnel Launcher/data", "<dir>"},
      {"Quarnel Launcher/data/sub", "<dir>"},
      {"Quarnel Launcher/data/sub/kept.txt", "new kept"},
      {"Quarnel Launcher/docs", "docs is a file now"},
      {"Quarnel Launcher/bin", "<dir>"},
      {"Quarnel Launcher/bin/tool.dll", "written on Windows"},
      {"Quarnel Launcher/empty", "<dir>"},
  };
  EXPECT_EQ(snapshot(), expected);
#ifndef _WIN32
  EXPECT_NE(fs::status(root / "quarnel-launcher.exe").permissions() & fs::perms::owner_exec,
            fs::perms::none);
#endif
}

TEST_F(ZipInstall, RefusedArchivesLeaveEverythingAsItWas) {
  const auto before = snapshot();
  std::string bad_crc = release();
  // Stored entries lie in the clear: damage one byte of a file's data.
  bad_crc[bad_crc.find("new readme")] ^= 0x20;
  struct Case {
    std::string name;
    std::string archive;
    std::string error;  // the start of the failure text
  };
  const Case cases[] = {
      {"not a zip", "definitely not a zip archive", "Extraction failed: "},
      {"cut short", release().substr(0, 60), "Extraction failed: "},
      {"damaged data", bad_crc, "Extraction failed: quarnel-launcher-0.3.0/share/readme.txt: CRC mismatch"},
      {"dot-dot", release({{kTop + "../../escaped", "x"}}),
       "Refusing the update archive: the entry quarnel-launcher-0.3.0/../../escaped would land "
       "outside the new folder"},
      {"dot-dot with backslashes", release({{"quarnel-launcher-0.3.0\\..\\..\\escaped", "x"}}),
       "Refusing the update archive: the entry quarnel-launcher-0.3.0\\..\\..\\escaped would land "
       "outside the new folder"},
      {"absolute", release({{"/tmp/quarnel-escaped", "x"}}),
       "Refusing the update archive: the entry /tmp/quarnel-escaped would land outside"},
      {"drive letter", release({{"C:/quarnel-escaped", "x"}}),
       "Refusing the update archive: the entry C:/quarnel-escaped would land outside"},
      {"link", release({{kTop + "out", "/etc", 0120777}}),
       "Refusing the update archive: quarnel-launcher-0.3.0/out is a link"},
      {"special file", release({{kTop + "fifo", "", 010644}}),
       "Refusing the update archive: quarnel-launcher-0.3.0/fifo is not a file or folder"},
      {"second top-level folder", release({{"other/file", "x"}}),
       "Refusing the update archive: it must hold one top-level folder, found other/file"},
      {"file beside the folder", release({{"loose.txt", "x"}}),
       "Refusing the update archive: it must hold one top-level folder, found loose.txt"},
      {"device name", release({{kTop + "share/CON.txt", "x"}}),
       "Refusing the update archive: 'share/CON.txt': "},
      {"letter case", release({{kTop + "Share/README.txt", "x"}}),
       "Refusing the update archive: 'share' and 'Share' differ only in letter case"},
      {"no launcher", zip_archive({{"pkg/readme.txt", "x"}}),
       "Refusing the update archive: its folder has no quarnel-launcher.exe"},
      {"no files", zip_archive({{"pkg/", "", 040755}, {"pkg/empty/", "", 040755}}),
       "Refusing the update archive: it holds no files"},
  };
  for (const auto& c : cases) {
    auto r = install_zip_archive(bytes_of(c.archive), options());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.name << ": " << r.error().text;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped"));
}

// Every move of the swap failing in turn: each failure puts the previous
// installation back exactly and leaves nothing beside it.
TEST_F(ZipInstall, AFailedMoveAnywhereRestoresThePreviousInstallation) {
  // A good install first, to count its moves.
  int moves = 0;
  {
    TempDir other;
    fs::copy(root, other / "app", fs::copy_options::recursive);
    InstallOptions o = options();
    o.root = other / "app";
    o.rename = [&](const fs::path& from, const fs::path& to) {
      ++moves;
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    ASSERT_TRUE(install_zip_archive(bytes_of(release()), o).has_value());
  }
  // 4 old files aside, 4 new files in.
  ASSERT_EQ(moves, 8);

  const auto before = snapshot();
  for (int failing = 1; failing <= moves; ++failing) {
    int calls = 0;
    InstallOptions o = options();
    o.rename = [&](const fs::path& from, const fs::path& to) {
      if (++calls == failing) return std::make_error_code(std::errc::permission_denied);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    auto r = install_zip_archive(bytes_of(release()), o);
    ASSERT_FALSE(r.has_value()) << "move " << failing;
    const std::string expected = failing <= 4 ? "Failed to move the current launcher aside: "
                                              : "Failed to move the new launcher into place: ";
    EXPECT_TRUE(r.error().text.starts_with(expected)) << "move " << failing << ": " << r.error().text;
    EXPECT_TRUE(r.error().text.ends_with(": Permission denied")) << r.error().text;
    EXPECT_EQ(r.error().kind, ErrorKind::LocalIo);
    EXPECT_EQ(snapshot(), before) << "move " << failing;
  }
}

// When the old files cannot all be put back, they are kept where they were
// moved and the failure says where; no later clean-up removes them.
TEST_F(ZipInstall, PreviousFilesThatCannotBePutBackAreKept) {
  int calls = 0;
  InstallOptions o = options();
  o.rename = [&](const fs::path& from, const fs::path& to) {
    ++calls;
    // The four moves aside succeed, everything after fails.
    if (calls > 4) return std::make_error_code(std::errc::io_error);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto r = install_zip_archive(bytes_of(release()), o);
  ASSERT_FALSE(r.has_value());
  const std::string marker = "; the previous launcher's files are kept in ";
  const auto at = r.error().text.find(marker);
  ASSERT_NE(at, std::string::npos) << r.error().text;
  const fs::path kept = r.error().text.substr(at + marker.size());
  EXPECT_EQ(read_file(kept / "quarnel-launcher.exe"), "old launcher");
  EXPECT_EQ(read_file(kept / "data" / "sub" / "kept.txt"), "old kept");

  remove_install_leftovers(root);
  EXPECT_TRUE(fs::exists(kept / "quarnel-launcher.exe"));
}

TEST_F(ZipInstall, LeftoversOfFinishedInstallsOnlyAreRemoved) {
  auto aside = [&](const std::string& name, bool finished) {
    const fs::path folder = dir.path() / name;
    write_file(folder / "files" / "quarnel-launcher.exe", "still running");
    if (finished) write_file(folder / "finished", "");
    return folder;
  };
  const fs::path done = aside(".Quarnel Launcher.old-a1b2c3", true);
  const fs::path unfinished = aside(".Quarnel Launcher.old-d4e5f6", false);
  const fs::path other_app = aside(".Other.old-a1b2c3", true);
  const fs::path staging = aside(".Quarnel Launcher.new-a1b2c3", true);

  remove_install_leftovers(root);
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(fs::exists(unfinished / "files" / "quarnel-launcher.exe"));
  EXPECT_TRUE(fs::exists(other_app / "files" / "quarnel-launcher.exe"));
  EXPECT_TRUE(fs::exists(staging / "files" / "quarnel-launcher.exe"));
  EXPECT_EQ(read_file(root / "quarnel-launcher.exe"), "old launcher");

  // An install removes them too, before its own work.
  const fs::path done_again = aside(".Quarnel Launcher.old-0a0b0c", true);
  ASSERT_TRUE(install_zip_archive(bytes_of(release()), options()).has_value());
  EXPECT_FALSE(fs::exists(done_again));
  EXPECT_TRUE(fs::exists(unfinished));
}

TEST(ZipInstallGuard, RefusesWhatIsNoInstallation) {
  const std::string archive = zip_archive({{"pkg/quarnel-launcher.exe", "x"}});
  TempDir dir;
  struct Case {
    fs::path root;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing", "Failed to determine updater package extract path."},
      {dir.path().root_path(), "Failed to determine updater package extract path."},
#ifdef _WIN32
      {"C:\\Windows", "Refusing to replace the system directory C:/Windows"},
#else
      {"/usr/bin", "Refusing to replace the system directory /usr/bin"},
#endif
  };
  for (const auto& c : cases) {
    auto r = install_zip_archive(bytes_of(archive), InstallOptions{c.root, std::nullopt, {}});
    ASSERT_FALSE(r.has_value()) << c.root;
    EXPECT_EQ(r.error(), c.error) << c.root;
  }
}

TEST(InstallRelease, ThePlatformPicksTheForm) {
  TempDir dir;
  write_file(dir / "app" / "quarnel-launcher.exe", "old");
  InstallOptions o{dir / "app", "quarnel-launcher.exe", {}};
  const std::string zip = zip_archive({{"pkg/quarnel-launcher.exe", "new"}});
  ASSERT_TRUE(install_release(config::Platform::Windows, bytes_of(zip), o).has_value());
  EXPECT_EQ(read_file(dir / "app" / "quarnel-launcher.exe"), "new");
  // The same ZIP is no tar.gz: the other platforms refuse it.
  auto linux_form = install_release(config::Platform::Linux, bytes_of(zip), o);
  ASSERT_FALSE(linux_form.has_value());
  EXPECT_EQ(read_file(dir / "app" / "quarnel-launcher.exe"), "new");
}

}  // namespace
}  // namespace quarnel::updater
