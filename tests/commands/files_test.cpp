#include <gtest/gtest.h>

#include "commands/files.hpp"
#include "support/cdn.hpp"

namespace quarnel::files {
namespace {

TEST(FileCommands, ReadAndClean) {
  testing::TempDir root;
  fs::path install = root.path() / "quarn";
  EXPECT_EQ(read_client_files(install), Json::object());
  Json empty_manifest{{"version", 1u}, {"files", Json::object()}, {"archive", {{"name", "c.zip"}, {"size", 1u}, {"hash", std::string(32, '0')}}}};
  auto nothing = clean_client(install, empty_manifest);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_EQ(*nothing, Json::array());

  testing::install_files(install, {{"b.txt", "b"}, {"a/x.txt", ""}});
  auto listed = read_client_files(install);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->dump(), R"({"a/x.txt":{"hash":"d41d8cd98f00b204e9800998ecf8427e","size":0},)"
                            R"("b.txt":{"hash":"92eb5ffee6ae2fec3ad71c777531578f","size":1}})");

  Json no_archive{{"version", 1}, {"files", Json::object()}};
  auto invalid = clean_client(install, no_archive);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().text.starts_with("Invalid manifest: ")) << invalid.error().text;
  EXPECT_TRUE(fs::exists(install / "b.txt"));

  auto keep_b = testing::make_release({{"b.txt", "b"}}).manifest;
  auto cleaned = clean_client(install, to_json(keep_b));
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned, Json::array({"a/x.txt"}));
  EXPECT_TRUE(fs::is_directory(install / "a"));
  EXPECT_TRUE(fs::exists(install / "b.txt"));

  auto unresolved = clean_client(fail("Failed to resolve local data directory"), Json(5));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error(), "Failed to resolve local data directory");
}

}  // namespace
}  // namespace quarnel::files
