// Publishing on Windows: deflate and stored releases that the launcher's own
// extraction installs exactly, written byte for byte the same each time; zstd
// refused, as this build has no zstd library.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "publish/publish.hpp"
#include "publish/zip_writer.hpp"
#include "support/files.hpp"
#include "sync/install.hpp"
#include "zip/zip.hpp"

namespace quarnel::test {
namespace {

using namespace testsupport;
using publish::Method;

// Nested folders, an empty file, one over a read chunk, a space and a
// non-ASCII letter in names, an empty folder.
void make_client(const fs::path& root) {
  write_file(root / "a.txt", "hello\n");
  write_file(root / "data/empty.bin", "");
  write_file(root / "data/deep/more/big.bin", random_bytes(2'500'000, 7) + std::string(500'000, 'z'));
  write_file(root / "data/file with space.txt", "spaced\n");
  write_file(root / "data/\xC3\xA4pfel.txt", "umlaut\n");
  fs::create_directories(root / "logs");
}

Result<Manifest> publish_tree(const fs::path& client, const fs::path& out, Method method) {
  publish::PublishOptions options;
  options.client_dir = client;
  options.out_dir = out;
  options.method = method;
  return publish::publish_client(options);
}

TEST(PublishOnWindows, DeflateAndStoreInstallExactlyAndRepeatByteForByte) {
  for (Method method : {Method::deflate, Method::store}) {
    SCOPED_TRACE(static_cast<int>(method));
    TempDir tmp;
    const fs::path client = tmp.path() / "client";
    make_client(client);
    auto m = publish_tree(client, tmp.path() / "first", method);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(m->files.size(), 5u);

    {
      auto archive = zip::Archive::open(tmp.path() / "first/client.zip");
      ASSERT_TRUE(archive.has_value()) << archive.error();
      std::vector<std::string> names;
      for (const auto& e : archive->entries()) {
        names.push_back(e.name);
        // The modes a plain tree has elsewhere, as Windows has none to give.
        ASSERT_TRUE(e.unix_mode.has_value()) << e.name;
        EXPECT_EQ(*e.unix_mode, e.name.ends_with("/") ? 040755u : 0100644u) << e.name;
        if (e.name == "data/deep/more/big.bin") {
          EXPECT_EQ(e.method, static_cast<std::uint16_t>(method));
        }
      }
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
      EXPECT_EQ(names.size(), 9u);  // 5 files, 4 folders
    }  // closed: Windows replaces no open archive

    const fs::path install = tmp.path() / "install";
    auto extracted = extract_zip(tmp.path() / "first/client.zip", install);
    ASSERT_TRUE(extracted.has_value()) << extracted.error();
    EXPECT_EQ(verify_installation(install, m->files), std::vector<std::string>{});
    EXPECT_EQ(read_file(install / "data/\xC3\xA4pfel.txt"), "umlaut\n");

    // Newer times change nothing in the release, published again over the
    // first (its archive and manifest replaced) and into a new folder.
    const std::string zip_bytes = read_file(tmp.path() / "first/client.zip");
    const std::string manifest_bytes = read_file(tmp.path() / "first/manifest.json");
    for (const auto& e : fs::recursive_directory_iterator(client)) {
      if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() + std::chrono::hours(5));
    }
    for (const char* out : {"first", "second"}) {
      SCOPED_TRACE(out);
      auto again = publish_tree(client, tmp.path() / out, method);
      ASSERT_TRUE(again.has_value()) << again.error().text;
      EXPECT_EQ(again->version, m->version);
      EXPECT_EQ(read_file(tmp.path() / out / "client.zip"), zip_bytes);
      EXPECT_EQ(read_file(tmp.path() / out / "manifest.json"), manifest_bytes);
    }
  }
}

TEST(PublishOnWindows, ZstdIsRefusedAndWritesNothing) {
  auto parsed = publish::parse_method("zstd");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().text.find("not available in this build"), std::string::npos) << parsed.error().text;
  ASSERT_TRUE(publish::parse_method("deflate").has_value());
  ASSERT_TRUE(publish::parse_method("store").has_value());

  // Asked for directly, past the option's check.
  TempDir tmp;
  make_client(tmp.path() / "client");
  auto m = publish_tree(tmp.path() / "client", tmp.path() / "out", Method::zstd);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().text.find("zstd is not available in this build"), std::string::npos) << m.error().text;
  EXPECT_FALSE(fs::exists(tmp.path() / "out/manifest.json"));
}

}  // namespace
}  // namespace quarnel::test
