/*
 * Feeds publish_client trees and options that it has to turn down, and compares the error with the
 * expected wording. A table of small trees covers names, links and file types that Windows or
 * another install folder could not hold; each tree is built in its own temporary folder and must
 * leave no output folder behind. A counterpart test publishes names and links that come close to
 * the forbidden ones, so that the rules do not grow too wide. The remaining tests cover unreadable
 * files, archive names and the place of the output folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include <functional>

#include "publish/publish.hpp"
#include "support.hpp"

namespace quarnel::test {
namespace {

// Only fills in paths: the caller has to create the client folder, and the method, version and
// archive name keep their defaults.
publish::PublishOptions options_for(const fs::path& root) {
  publish::PublishOptions options;
  options.client_dir = root / "client";
  options.out_dir = root / "out";
  return options;
}

// The cases rely on write_file creating missing parent folders, such as Data for Data/a.
void file(const fs::path& p) { write_file(p, "x"); }

TEST(PublishRefuses, TreesThePlayersSystemsCouldNotHoldFaithfully) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;  // the whole error text
  };
  // Problems are reported in byte order of the names, not in the order of creation. README.txt
  // sorts before Readme.txt ('E' is 0x45, 'e' is 0x65), so Readme.txt is the one refused, though
  // it was made first; CON likewise comes before b*. Directories that clash are named once,
  // without their files. A link is refused as soon as its path climbs above the root, even if
  // ../client/a would lead back in, because that depends on what the install folder is called.
  const Case cases[] = {
      {"names equal but for case", [](auto& c) { file(c / "Readme.txt"); file(c / "README.txt"); },
       "refused: Readme.txt: differs from README.txt only by letter case"},
      {"non-ASCII case pair", [](auto& c) { file(c / "\xC3\x84pfel"); file(c / "\xC3\xA4pfel"); },
       "refused: \xC3\xA4pfel: differs from \xC3\x84pfel only by letter case"},
      {"directories equal but for case", [](auto& c) { file(c / "Data/a"); file(c / "data/b"); },
       "refused: data: differs from Data only by letter case"},
      {"device name with extension", [](auto& c) { file(c / "sub/CON.txt"); },
       "refused: sub/CON.txt: reserved device name on Windows"},
      {"device name any case", [](auto& c) { file(c / "nul"); }, "refused: nul: reserved device name on Windows"},
      {"numbered device", [](auto& c) { file(c / "lpt9.log.gz"); },
       "refused: lpt9.log.gz: reserved device name on Windows"},
      {"com port directory", [](auto& c) { file(c / "Com1/x"); }, "refused: Com1: reserved device name on Windows"},
      {"colon", [](auto& c) { file(c / "a:b"); }, "refused: a:b: character ':' is not allowed on Windows"},
      {"question mark", [](auto& c) { file(c / "why?"); }, "refused: why?: character '?' is not allowed on Windows"},
      {"backslash", [](auto& c) { file(c / "a\\b"); }, "refused: a\\b: character '\\' is not allowed on Windows"},
      {"pipe", [](auto& c) { file(c / "a|b"); }, "refused: a|b: character '|' is not allowed on Windows"},
      {"control character", [](auto& c) { file(c / "tab\there"); }, "refused: tab\there: control character in name"},
      {"trailing dot", [](auto& c) { file(c / "dir./x"); },
       "refused: dir.: name ends with a dot or space, which Windows drops"},
      {"trailing space", [](auto& c) { file(c / "x "); },
       "refused: x : name ends with a dot or space, which Windows drops"},
      {"non-UTF-8 name", [](auto& c) { file(c / "caf\xE9.txt"); }, "refused: caf\\xe9.txt: name is not valid UTF-8"},
      {"link out of the tree", [](auto& c) { file(c / "a"); fs::create_symlink("../../outside", c / "sub/l"); },
       "refused: sub/l: symbolic link points outside the tree: ../../outside"},
      {"absolute link", [](auto& c) { fs::create_directories(c); fs::create_symlink("/etc/passwd", c / "l"); },
       "refused: l: symbolic link points outside the tree: /etc/passwd"},
      {"link climbing out and back", [](auto& c) { fs::create_directories(c); fs::create_symlink("../client/a", c / "l"); },
       "refused: l: symbolic link points outside the tree: ../client/a"},
      {"fifo", [](auto& c) { fs::create_directories(c); mkfifo((c / "pipe").c_str(), 0644); },
       "refused: pipe: not a regular file, directory or symbolic link"},
      {"several problems, one line each", [](auto& c) { file(c / "CON"); file(c / "b*"); },
       "refused: CON: reserved device name on Windows\nrefused: b*: character '*' is not allowed on Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // The link case places its link in sub without writing a file there, so the folder has to
    // exist beforehand.
    fs::create_directories(tmp.path() / "client/sub");
    c.make(tmp.path() / "client");
    auto result = publish::publish_client(options_for(tmp.path()));
    ASSERT_FALSE(result.has_value());
    // Comparing the whole text also catches an extra problem line that a case did not mean to
    // cause.
    EXPECT_EQ(result.error(), c.message);
    // The tree is checked before OUT_DIR is created, so a refusal leaves nothing to clean up.
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
  }
}

TEST(PublishRefuses, NothingForNamesThatOnlyLookClose) {
  TempDir tmp;
  fs::path c = tmp.path() / "client";
  // Near misses of the rules: longer words that begin with a device name, numbers outside 1 to 9,
  // dots that are not at the end, a space in the middle, and valid UTF-8 beyond ASCII.
  for (const char* name : {"CONSOLE.txt", "COM10", "com0", "auxiliary", "a.b.c", ".hidden", "caf\xC3\xA9.txt",
                           "sp ace", "n_u_l", "\xE2\x82\xAC"}) {
    file(c / name);
  }
  file(c / "sub/target");
  fs::create_symlink("target", c / "sub/same-dir");
  // Climbs to the root and comes back without leaving the tree, unlike ../client/a in the table
  // above.
  fs::create_symlink("../sub/./target", c / "sub/up-and-down");
  // From sub this leads to the root itself, the highest point a link may reach.
  fs::create_symlink("..", c / "sub/parent");
  auto result = publish::publish_client(options_for(tmp.path()));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Ten names from the loop plus sub/target; the three links are not counted as files.
  EXPECT_EQ(result->files.size(), 11u);
}

TEST(PublishRefuses, UnreadableFiles) {
  // Permission bits do not stop root from reading, so the publish would succeed and the test would
  // fail for no good reason.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir tmp;
  file(tmp.path() / "client/secret");
  fs::permissions(tmp.path() / "client/secret", fs::perms::none);
  auto result = publish::publish_client(options_for(tmp.path()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "refused: secret: cannot be read: Permission denied");
  // Callers can act on the kind and the errno without parsing the message, so both are checked
  // besides the text.
  EXPECT_EQ(result.error().kind, ErrorKind::LocalIo);
  EXPECT_EQ(result.error().os_errno, EACCES);
}

TEST(PublishRefuses, BadArchiveNamesAndAnOutputInsideTheTree) {
  TempDir tmp;
  // The tree itself is fine, so a refusal can only come from the options.
  file(tmp.path() / "client/a");
  for (const char* name : {"a/b.zip", "with space.zip", "manifest.json", "..", "q?.zip", "CON.zip", ""}) {
    SCOPED_TRACE(name);
    auto options = options_for(tmp.path());
    options.archive_name = name;
    auto result = publish::publish_client(options);
    ASSERT_FALSE(result.has_value());
    // The reasons differ from name to name; only the prefix that quotes the name is fixed here.
    EXPECT_TRUE(result.error().text.starts_with(fmt::format("archive name `{}`: ", name))) << result.error().text;
  }
  auto options = options_for(tmp.path());
  // This folder does not exist yet, so the refusal has to come from comparing the paths.
  options.out_dir = tmp.path() / "client/out";
  auto inside = publish::publish_client(options);
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error(), "OUT_DIR must not be inside CLIENT_DIR: the next publish would include this one");
}

}  // namespace
}  // namespace quarnel::test
