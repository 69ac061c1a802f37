// What keeps a release from hurting players: an empty or shrinking release
// is refused, what changes is said, and a publish ended at any step leaves
// OUT_DIR serving a whole release.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "publish/publish.hpp"
#include "support.hpp"
#include "sync/records.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

void make_tree(const fs::path& root, int files, const std::string& salt = "") {
  for (int i = 0; i < files; ++i) write_file(root / ("data/f" + std::to_string(i) + ".bin"), "content " + std::to_string(i) + salt);
  write_file(root / "quarn", "#!/bin/sh\n" + salt);
  fs::permissions(root / "quarn", fs::perms(0755));
}

struct Published {
  Result<Manifest> manifest;
  std::vector<std::string> notes;
};

Published publish(const fs::path& client, const fs::path& out, bool force = false) {
  Published p;
  publish::PublishOptions options;
  options.client_dir = client;
  options.out_dir = out;
  options.force = force;
  options.protected_files = {"quarn", "Quarn.app"};
  options.note = [&p](const std::string& line) { p.notes.push_back(line); };
  p.manifest = publish::publish_client(options);
  return p;
}

// A release a launcher can install: the manifest parses and names an archive
// that is there with its size and MD5.
void expect_servable(const fs::path& out, std::uint32_t version_at_least) {
  auto m = parse_manifest_text(read_file(out / "manifest.json"));
  ASSERT_TRUE(m.has_value());
  EXPECT_GE(m->version, version_at_least);
  const fs::path archive = out / m->archive.name;
  ASSERT_TRUE(fs::exists(archive)) << m->archive.name;
  EXPECT_EQ(fs::file_size(archive), m->archive.size);
  EXPECT_EQ(md5_hex(read_file(archive)), m->archive.hash);
}

TEST(PublishGuards, RefusesWhatWouldMakeLaunchersDeleteTheClient) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& client)> change;  // applied after the first release
    bool force;
    std::string error;  // empty: published
  };
  const Case cases[] = {
      {"more than half removed", [](const fs::path& c) { for (int i = 0; i < 6; ++i) fs::remove(c / ("data/f" + std::to_string(i) + ".bin")); },
       false, "refused: the release removes 6 of the previous release's 11 files"},
      {"the client executable removed", [](const fs::path& c) { fs::remove(c / "quarn"); }, false,
       "refused: the release removes quarn, which the launcher starts"},
      {"more than half removed, forced", [](const fs::path& c) { for (int i = 0; i < 6; ++i) fs::remove(c / ("data/f" + std::to_string(i) + ".bin")); },
       true, ""},
      {"half removed", [](const fs::path& c) { for (int i = 0; i < 5; ++i) fs::remove(c / ("data/f" + std::to_string(i) + ".bin")); },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    make_tree(tmp.path() / "client", 10);
    ASSERT_TRUE(publish(tmp.path() / "client", tmp.path() / "out").manifest.has_value());
    const std::string before = read_file(tmp.path() / "out/manifest.json");
    c.change(tmp.path() / "client");
    auto p = publish(tmp.path() / "client", tmp.path() / "out", c.force);
    if (c.error.empty()) {
      ASSERT_TRUE(p.manifest.has_value()) << p.manifest.error().text;
      EXPECT_EQ(p.manifest->version, 2u);
    } else {
      ASSERT_FALSE(p.manifest.has_value());
      EXPECT_TRUE(p.manifest.error().text.starts_with(c.error)) << p.manifest.error().text;
      EXPECT_EQ(read_file(tmp.path() / "out/manifest.json"), before);
      EXPECT_FALSE(fs::exists(tmp.path() / "out/client.zip.partial"));
    }
    expect_servable(tmp.path() / "out", 1);
  }
}

TEST(PublishGuards, RefusesAnEmptyTree) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "client/only/folders");
  auto p = publish(tmp.path() / "client", tmp.path() / "out", /*force=*/true);
  ASSERT_FALSE(p.manifest.has_value());
  EXPECT_NE(p.manifest.error().text.find("holds no files"), std::string::npos) << p.manifest.error().text;
  EXPECT_FALSE(fs::exists(tmp.path() / "out/manifest.json"));
}

TEST(PublishGuards, SaysWhatChangesAndKeepsThePreviousArchive) {
  TempDir tmp;
  const fs::path client = tmp.path() / "client", out = tmp.path() / "out";
  make_tree(client, 4);
  ASSERT_TRUE(publish(client, out).manifest.has_value());
  const std::string first_archive = read_file(out / "client.zip");
  write_file(client / "data/f0.bin", "grown to more bytes");  // 19 bytes
  write_file(client / "data/new.bin", "abc");
  fs::remove(client / "data/f3.bin");
  auto p = publish(client, out);
  ASSERT_TRUE(p.manifest.has_value()) << p.manifest.error().text;
  ASSERT_GE(p.notes.size(), 2u);
  EXPECT_EQ(p.notes[0], "against version 1: 1 added (3 bytes), 1 changed (19 bytes), 1 removed (9 bytes)");
  EXPECT_EQ(p.notes[1], "removed: data/f3.bin");
  // Version 1's manifest may still be cached by players: its archive stays.
  EXPECT_EQ(p.manifest->archive.name, "client.zip." + p.manifest->archive.hash.substr(0, 8));
  EXPECT_EQ(read_file(out / "client.zip"), first_archive);
  expect_servable(out, 2);

  // Publishing the same tree again changes nothing, name included.
  const std::string manifest = read_file(out / "manifest.json");
  ASSERT_TRUE(publish(client, out).manifest.has_value());
  EXPECT_EQ(read_file(out / "manifest.json"), manifest);
}

// The tool's side: what changes on standard output, the refusal last on
// standard error, and --force passed through.
TEST(PublishGuards, ToolRefusesAShrinkingReleaseUnlessForced) {
  TempDir tmp;
  const fs::path client = tmp.path() / "client", out = tmp.path() / "out";
  make_tree(client, 4);
  const std::string publish_cmd = std::string(QUARNELCTL) + " publish " + quote(client) + " " + quote(out);
  ASSERT_EQ(run_captured(publish_cmd).status, 0);
  fs::remove(client / "quarn");
  Ran refused = run_captured(publish_cmd + " 2>&1");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.starts_with("against version 1: 0 added (0 bytes), 0 changed (0 bytes), 1 removed (")) << refused.out;
  EXPECT_TRUE(refused.out.ends_with("refused: the release removes quarn, which the launcher starts; players could not play "
                                    "(pass --force if that is meant)\n")) << refused.out;
  Ran forced = run_captured(publish_cmd + " --force");
  EXPECT_EQ(forced.status, 0) << forced.out;
  EXPECT_NE(forced.out.find("published 4 files"), std::string::npos) << forced.out;
}

// The process ends right after each step (as a crash or a kill would); what
// OUT_DIR then serves must be a whole release, the old one or the new one.
TEST(PublishGuards, EndedAtAnyStepLeavesAServableRelease) {
  const publish::PublishStep steps[] = {publish::PublishStep::archive_written, publish::PublishStep::archive_in_place,
                                        publish::PublishStep::manifest_written,
                                        publish::PublishStep::manifest_in_place};
  for (auto step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir tmp;
    const fs::path client = tmp.path() / "client", out = tmp.path() / "out";
    make_tree(client, 4);
    ASSERT_TRUE(publish(client, out).manifest.has_value());
    make_tree(client, 4, "release 2");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      publish::set_publish_step_hook([step](publish::PublishStep at) {
        if (at == step) _exit(77);
      });
      (void)publish(client, out);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 77);
    expect_servable(out, 1);
    // The next publish finishes what the ended one began.
    auto again = publish(client, out);
    ASSERT_TRUE(again.manifest.has_value()) << again.manifest.error().text;
    expect_servable(out, 2);
  }
}

}  // namespace
}  // namespace quarnel::test
