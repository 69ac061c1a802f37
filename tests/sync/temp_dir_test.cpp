// The scratch folder: whatever stands at its path is prepared, cleared and
// removed as itself, and nothing outside it is ever deleted through a link.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "disk_support.hpp"
#include "sync/temp_dir.hpp"

namespace {

using namespace disktest;
using quarnel::clear_temp_dir;
using quarnel::prepare_temp_dir;
using quarnel::remove_temp_dir;

// What can stand where the temp folder belongs. `outside` is a folder with
// files that no operation on temp may touch.
struct Standing {
  const char* what;
  std::function<void(const fs::path& temp, const fs::path& outside)> make;
  bool real_dir = false;
};

const std::vector<Standing>& standings() {
  static const std::vector<Standing> rows = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"link to a folder", [](const fs::path& temp, const fs::path& outside) { fs::create_directory_symlink(outside, temp); }},
      {"link to a file",
       [](const fs::path& temp, const fs::path& outside) { fs::create_symlink(outside / "precious.txt", temp); }},
      {"dangling link", [](const fs::path& temp, const fs::path& outside) { fs::create_symlink(outside / "gone", temp); }},
      {"regular file", [](const fs::path& temp, const fs::path&) { write_file(temp, "stray"); }},
      // A cut run's leftovers: the kept archive and its sidecar, an
      // extraction tree holding links that lead out of temp.
      {"real directory",
       [](const fs::path& temp, const fs::path& outside) {
         write_file(temp / "client.zip", "kept archive");
         write_file(temp / "client.zip.ranges.json", "{}");
         write_file(temp / "extract" / "sub" / "file.txt", "scratch");
         fs::create_directory_symlink(outside, temp / "extract" / "sub" / "out");
         fs::create_symlink(outside / "precious.txt", temp / "extract" / "file-link");
         fs::create_directory_symlink(outside, temp / "top-link");
       },
       true},
  };
  return rows;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(outside() / "precious.txt", "not yours");
    write_file(outside() / "sub" / "deep.txt", "not yours either");
    outside_before_ = snapshot(outside());
  }
  fs::path temp() const { return tmp_ / "Quarnel" / "temp"; }
  fs::path outside() const { return tmp_ / "elsewhere"; }
  // Temp's place as the OS sees it, without following a link.
  fs::file_type standing() const { return fs::symlink_status(temp()).type(); }

  // Runs `op` on a fresh temp for every standing, checking that the outside
  // folder survives each.
  void for_each_standing(const std::function<void(const Standing&)>& op) {
    for (const auto& row : standings()) {
      SCOPED_TRACE(row.what);
#ifdef _WIN32
      // No links there: only the rows without one.
      if (std::string_view(row.what).find("link") != std::string_view::npos || row.real_dir) continue;
#endif
      fs::remove_all(tmp_ / "Quarnel");
      fs::create_directories(temp().parent_path());
      row.make(temp(), outside());
      op(row);
      EXPECT_EQ(snapshot(outside()), outside_before_);
    }
  }

  TempDir tmp_;
  std::map<std::string, Node> outside_before_;
};

TEST_F(TempDirTest, PrepareLeavesARealDirectoryAndKeepsOneThatIsThere) {
  for_each_standing([&](const Standing& row) {
    auto before = row.real_dir ? snapshot(temp()) : std::map<std::string, Node>{};
    auto made = prepare_temp_dir(temp());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(standing(), fs::file_type::directory);
    EXPECT_EQ(snapshot(temp()), before);
  });
}

TEST_F(TempDirTest, ClearKeepsTheNamedEntriesAndNeverFollowsALink) {
  for_each_standing([&](const Standing& row) {
    clear_temp_dir(temp(), {temp() / "client.zip", "client.zip.ranges.json"});
    if (!row.real_dir) {
      EXPECT_EQ(standing(), fs::file_type::not_found);
      return;
    }
    EXPECT_EQ(standing(), fs::file_type::directory);
    EXPECT_EQ(snapshot(temp()), (std::map<std::string, Node>{{"client.zip", {Node::kFile, "kept archive", 0644}},
                                                             {"client.zip.ranges.json", {Node::kFile, "{}", 0644}}}));
  });
}

TEST_F(TempDirTest, RemoveTakesAwayWhatStandsThereAsItself) {
  for_each_standing([&](const Standing&) {
    remove_temp_dir(temp());
    EXPECT_EQ(standing(), fs::file_type::not_found);
    EXPECT_TRUE(fs::is_directory(temp().parent_path()));
  });
}

TEST_F(TempDirTest, PrepareCreatesParentsAndReportsTheOsError) {
  fs::remove_all(tmp_ / "Quarnel");
  ASSERT_TRUE(prepare_temp_dir(temp()));
  EXPECT_EQ(standing(), fs::file_type::directory);

  write_file(tmp_ / "blocker", "a file where a folder should be");
  auto failed = prepare_temp_dir(tmp_ / "blocker" / "temp");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, quarnel::ErrorKind::LocalIo);
  EXPECT_EQ(failed.error().os_errno, ENOTDIR);
  EXPECT_EQ(read_file(tmp_ / "blocker"), "a file where a folder should be");
}

}  // namespace
