// Releases whose names Windows cannot hold as they are, installed for real
// under Wine: each is refused before anything is written, or installed to
// exactly the files it names; nothing lands outside the installation and no
// file is lost.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/cdn.hpp"
#include "support/zip_writer.hpp"
#include "sync/run.hpp"
#include "sys/io.hpp"

namespace quarnel {
namespace {

using testing::Cdn;
using testing::EventLog;
using testing::Release;
using testing::TempDir;
using testsupport::ZipItem;

// Read through the seam, which takes paths longer than MAX_PATH.
std::optional<std::string> text_of(const fs::path& path) {
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string out(1 << 16, '\0');
  auto n = sys::pread_all(fd->get(), out, 0);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

// A release of exactly these names, the archive holding `extra` entries
// the manifest does not list.
Release release_of(const std::map<std::string, std::string>& files, const std::vector<ZipItem>& extra = {}) {
  std::vector<ZipItem> items;
  for (const auto& [path, content] : files) items.push_back({path, content, 0100644, true});
  items.insert(items.end(), extra.begin(), extra.end());
  Release r;
  r.files = files;
  r.archive = testsupport::zip_archive(items);
  r.manifest.version = 3;
  for (const auto& [path, content] : files) {
    r.manifest.files[path] = ManifestEntry{content.size(), testing::md5_hex(content)};
  }
  r.manifest.archive = ArchiveEntry{"client.zip", r.archive.size(), testing::md5_hex(r.archive)};
  return r;
}

// Every file below `root`, relative, with its content, listed through the
// seam (long paths); the installation's lock and record beside it
// ("game/client.*") left out.
void list_into(const fs::path& root, const std::string& rel, std::map<std::string, std::string>& out) {
  const fs::path here = rel.empty() ? root : root / rel;
  auto names = sys::list_dir(AT_FDCWD, sys::path_text(here).c_str());
  if (!names) {
    out[rel + "/"] = "<" + names.error().text + ">";
    return;
  }
  for (const auto& e : *names) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == sys::DirEntry::Type::Dir) {
      list_into(root, path, out);
    } else if (!path.starts_with("game/client.")) {
      out[path] = text_of(root / path).value_or("<unreadable>");
    }
  }
}
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  list_into(root, "", out);
  return out;
}

TEST(WindowsNames, ReleasesWithNamesWindowsCannotHoldAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string refusal;  // the end of the failure text
  };
  const std::vector<Case> cases = {
      {"two files differing only in letter case", {{"Readme.txt", "one"}, {"README.txt", "two"}},
       "'README.txt' and 'Readme.txt' differ only in letter case"},
      {"folders differing only in letter case", {{"Data/a.bin", "a"}, {"data/b.bin", "b"}},
       "'Data' and 'data' differ only in letter case"},
      {"a device name", {{"CON", "console"}, {"ok.txt", "ok"}}, "'CON': reserved device name on Windows"},
      {"a device name with an extension", {{"sub/nul.txt", "null"}}, "'sub/nul.txt': reserved device name on Windows"},
      {"a numbered device name", {{"COM1.dat", "port"}}, "'COM1.dat': reserved device name on Windows"},
      {"a trailing dot", {{"notes.", "dot"}}, "'notes.': name ends with a dot or space, which Windows drops"},
      {"a trailing space", {{"dir /a.txt", "space"}}, "'dir /a.txt': name ends with a dot or space, which Windows drops"},
      {"a colon (an alternate data stream)", {{"a.txt:hidden", "stream"}, {"a.txt", "plain"}},
       "'a.txt:hidden': character ':' is not allowed on Windows"},
      {"a backslash (a second separator)", {{"..\\outside.txt", "escape"}},
       "'..\\outside.txt': character '\\' is not allowed on Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path install = root / "game" / "client";
    testing::write_file(install / "kept.txt", "from before");
    testing::write_file(root / "game" / "outside.txt", "untouched");
    Cdn cdn;
    cdn.publish(release_of(c.files));
    EventLog log;
    auto r = synchronise(log.app(), testing::client(), cdn.base(), install, [] { return false; });
    ASSERT_FALSE(r.has_value()) << "installed";
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_TRUE(r.error().text.starts_with("The release cannot be installed on this system: ")) << r.error().text;
    EXPECT_TRUE(r.error().text.ends_with(c.refusal)) << r.error().text;
    EXPECT_EQ(cdn.archive_requests.load(), 0);
    EXPECT_EQ(tree(root.path()), (std::map<std::string, std::string>{{"game/client/kept.txt", "from before"},
                                                                     {"game/outside.txt", "untouched"}}));
  }
}

TEST(WindowsNames, WhatWindowsCanHoldInstallsExactly) {
  const std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(40, 'f') + ".bin";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<ZipItem> extra;  // archive entries the manifest does not list
    std::map<std::string, std::string> before;  // in the installation beforehand
    bool read_only_before = false;
  };
  const std::vector<Case> cases = {
      {"a path beyond MAX_PATH", {{deep, "deep"}, {"top.txt", "top"}}, {}, {}},
      {"names that only look like devices", {{"CONSOLE.txt", "c"}, {"nul2.txt", "n"}, {"COM10", "x"}}, {}, {}},
      {"a read-only file to replace", {{"bin/game.exe", "new build"}}, {}, {{"bin/game.exe", "old build"}}, true},
      {"unlisted entries with hostile names are never written",
       {{"ok.txt", "ok"}},
       {{"..\\escaped.txt", "out", 0100644, false},
        {"sub\\..\\..\\escaped2.txt", "out", 0100644, false},
        {"AUX", "device", 0100644, false},
        {"ok.txt:stream", "hidden", 0100644, false}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path install = root / "game" / "client";
    testing::write_file(root / "game" / "outside.txt", "untouched");
    for (const auto& [path, content] : c.before) {
      testing::write_file(install / path, content);
      if (c.read_only_before) fs::permissions(install / path, fs::perms::owner_read | fs::perms::group_read);
    }
    if (c.before.empty()) fs::create_directories(install);
    Cdn cdn;
    cdn.publish(release_of(c.files, c.extra));
    EventLog log;
    auto r = synchronise(log.app(), testing::client(), cdn.base(), install, [] { return false; });
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_TRUE(std::holds_alternative<outcome::Completed>(*r));
    for (const auto& [path, content] : c.files) EXPECT_EQ(text_of(install / path), content) << path;
    // The installation holds the release; nothing else is anywhere below
    // the test's folder.
    std::map<std::string, std::string> expected{{"game/outside.txt", "untouched"}};
    for (const auto& [path, content] : c.files) expected["game/client/" + path] = content;
    EXPECT_EQ(tree(root.path()), expected);
    // Installed as the release names them: the next start finds it current.
    auto again = synchronise(log.app(), testing::client(), cdn.base(), install, [] { return false; });
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_TRUE(std::holds_alternative<outcome::UpToDate>(*again));
  }
}

// The next release leaves out a file deeper than MAX_PATH: the run removes
// it like any other file the manifest no longer lists.
TEST(WindowsNames, AFileBeyondMaxPathLeftOutOfTheNextReleaseIsRemoved) {
  const std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(40, 'f') + ".bin";
  TempDir root;
  const fs::path install = root / "client";
  Cdn cdn;
  cdn.publish(release_of({{deep, "deep"}, {"top.txt", "top"}}));
  EventLog log;
  auto first = synchronise(log.app(), testing::client(), cdn.base(), install, [] { return false; });
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_EQ(text_of(install / deep), "deep");
  cdn.publish(release_of({{"top.txt", "top 2"}}));
  auto second = synchronise(log.app(), testing::client(), cdn.base(), install, [] { return false; });
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(tree(install), (std::map<std::string, std::string>{{"top.txt", "top 2"}}));
}

}  // namespace
}  // namespace quarnel
