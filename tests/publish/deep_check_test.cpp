// `check-bucket --deep` and the news feed's check, against real releases
// served from a folder, each bent the way operators have broken them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "publish/bucket_check.hpp"
#include "publish/publish.hpp"
#include "publish/zip_writer.hpp"
#include "support.hpp"
#include "support/mixed_pack.hpp"
#include "sync/chunks.hpp"
#include "sync/records.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;
using publish::CheckLine;

// Serves `out` below /client/linux (queries ignored, as a bucket does) and
// a news feed below /api.
struct FolderServer {
  httplib::Server http;
  // Runs the listen loop. It uses `http` through `this`, so the struct must stay where it is and
  // outlive the loop; the destructor sees to the second part.
  std::thread thread;
  // Zero until the constructor has bound a socket; tests also read it to build addresses of their
  // own.
  int port = 0;

  // `news_origin` becomes the feed's Access-Control-Allow-Origin header; an empty string sends no
  // such header at all, which is a different case from sending an unsuitable one.
  FolderServer(const fs::path& out, std::string news_origin = "*") {
    http.set_mount_point("/client/linux", out.string());
    // The origin is captured by value because the handler runs on server threads long after the
    // constructor's parameter is gone.
    http.Get("/api/launcher/news.php", [news_origin](const httplib::Request&, httplib::Response& res) {
      if (!news_origin.empty()) res.set_header("Access-Control-Allow-Origin", news_origin);
      res.set_content(R"([{"type":"news","title":"t","date":"2026-01-01","link":"https://x"}])", "application/json");
    });
    // Each connection ends after one response, so no worker is left waiting for a further request
    // on an idle connection when the destructor stops the server.
    http.set_keep_alive_max_count(1);
    // Binding happens here, before the thread starts, so the port the system picked is known as
    // soon as the constructor returns and tests running side by side do not compete for a fixed
    // one.
    port = http.bind_to_any_port("127.0.0.1");
    // The wait below holds the constructor back until the loop runs, so the first request and the
    // destructor's stop() both meet a server that is already listening.
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: stop() makes the listen loop return, and only then can join() finish.
  // Destroying a thread that is still joinable would end the whole test program.
  ~FolderServer() {
    http.stop();
    thread.join();
  }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string base() const { return root() + "/client/linux"; }
};

std::string joined(const std::vector<CheckLine>& lines) {
  std::string s;
  for (const auto& l : lines) s += publish::format_line(l) + "\n";
  return s;
}

// Matches only at the start of a formatted line, so the prefix has to include the level, such as
// "ok: " or "error: ".
bool has_line(const std::vector<CheckLine>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const CheckLine& l) { return publish::format_line(l).starts_with(prefix); });
}

publish::PublishOptions options_for(const fs::path& client, const fs::path& out) {
  publish::PublishOptions options;
  options.client_dir = client;
  options.out_dir = out;
  // 262,144 bytes: the 655,360-byte pack is above it and the other files, a few bytes each, are
  // far below. A release with the pack therefore has one index entry, which is why the cases can
  // use `entries[0]`.
  options.chunk_threshold = 256 * 1024;  // the pack below is cut in chunks
  return options;
}

// Rewrites the chunk index through `change` and names the result in the
// manifest, so only what `change` did is wrong.
void edit_index(const fs::path& out, const std::function<void(chunks::Index&)>& change) {
  // The index's name is taken from the manifest rather than assumed, and the changed index is
  // written back under that same name.
  Json j = Json::parse(read_file(out / "manifest.json"));
  const std::string name = j["chunk_index"]["name"];
  auto index = chunks::decode_index(read_file(out / name));
  ASSERT_TRUE(index.has_value());
  // `change` has to leave an index that still decodes, or the check would stop at the format and
  // never reach the fault the case is about.
  change(*index);
  const std::string bytes = chunks::encode_index(*index);
  write_file(out / name, bytes);
  j["chunk_index"]["size"] = bytes.size();
  j["chunk_index"]["hash"] = md5_hex(bytes);
  write_file(out / "manifest.json", j.dump(2));
}

// Changes the manifest alone; the archive and the index stay as published, so the two sides
// disagree exactly where `change` touched.
void edit_manifest(const fs::path& out, const std::function<void(Json&)>& change) {
  Json j = Json::parse(read_file(out / "manifest.json"));
  change(j);
  write_file(out / "manifest.json", j.dump(2));
}

// An archive whose entries the publisher would never write: a name climbing
// out of the installation and a link leading out of it.
void write_hostile_release(const fs::path& out) {
  fs::create_directories(out);
  // Six bytes with the newline, the size passed for both file entries below and listed for a.txt
  // in the manifest.
  write_file(out / "src.txt", "hello\n");
  auto zip = publish::zip_create(out / "client.zip").value();
  ASSERT_TRUE(publish::zip_add_file(zip, "a.txt", 0100644, out / "src.txt", 6, publish::Method::deflate));
  ASSERT_TRUE(publish::zip_add_file(zip, "../evil.txt", 0100644, out / "src.txt", 6, publish::Method::deflate));
  // The link sits at the top of the installation, so its target climbs two levels above that
  // folder.
  ASSERT_TRUE(publish::zip_add_symlink(zip, "out", 0777, "../../etc"));
  ASSERT_TRUE(publish::zip_finish(zip));
  // Read back only after zip_finish, so that the size and MD5 below are those of the complete
  // archive.
  const std::string bytes = read_file(out / "client.zip");
  // Written by hand with the archive's true size and MD5 and a correct a.txt, so the complaints
  // can only come from the other two entries, which the manifest does not list.
  write_file(out / "manifest.json",
             R"({"version":1,"files":{"a.txt":{"size":6,"hash":")" + md5_hex("hello\n") +
                 R"("}},"archive":{"name":"client.zip","size":)" + std::to_string(bytes.size()) + R"(,"hash":")" +
                 md5_hex(bytes) + "\"}}");
}

TEST(DeepCheck, CatchesEachBrokenReleaseNamingTheFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& out)> bend;
    std::vector<std::string> lines;  // starts of lines that must be there; none: the release passes
  };
  // Well formed, 32 lowercase hex digits, so manifests and indexes carrying it still parse and it
  // fails only when compared with a real digest.
  const std::string other_md5(32, 'a');
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, {}},
      {"a file's hash is wrong",
       [&](const fs::path& out) { edit_manifest(out, [&](Json& j) { j["files"]["data/b.bin"]["hash"] = other_md5; }); },
       {"error: file data/b.bin: MD5 " + md5_hex("bbb") + " in the archive, the manifest says " + other_md5}},
      {"a listed file is not in the archive",
       [&](const fs::path& out) {
         edit_manifest(out, [&](Json& j) { j["files"]["ghost.dat"] = {{"size", 1}, {"hash", other_md5}}; });
       },
       {"error: file ghost.dat: listed in the manifest but missing from the archive"}},
      {"the archive's hash is wrong",
       [&](const fs::path& out) { edit_manifest(out, [&](Json& j) { j["archive"]["hash"] = other_md5; }); },
       {"error: archive client.zip: MD5 ", "the manifest says " + other_md5}},
      {"the archive's size is wrong",
       [&](const fs::path& out) { edit_manifest(out, [&](Json& j) { j["archive"]["size"] = 5; }); },
       {"error: archive client.zip: "}},
      {"the archive is not there",
       [&](const fs::path& out) { fs::remove(out / "client.zip"); },
       {"error: archive client.zip: cannot download http://127.0.0.1:"}},
      {"the client executable without its executable bit",
       [&](const fs::path& out) {
         // The release published by the loop has an executable `quarn`, so it is thrown away and
         // replaced by one made from a client whose `quarn` has mode 0644.
         fs::remove_all(out);
         const fs::path plain = out.parent_path() / "plain";
         write_file(plain / "quarn", "#!/bin/sh\n");
         fs::permissions(plain / "quarn", fs::perms(0644));
         ASSERT_TRUE(publish::publish_client(options_for(plain, out)).has_value());
       },
       {"error: file quarn: the launcher starts it, but it installs without the executable bit"}},
      {"the chunk index is not there",
       [&](const fs::path& out) { fs::remove(out / "client.zip.chunks"); },
       {"warning: chunk index client.zip.chunks: cannot download "}},
      {"the chunk index is not the one the manifest names",
       [&](const fs::path& out) { edit_manifest(out, [&](Json& j) { j["chunk_index"]["hash"] = other_md5; }); },
       {"warning: chunk index client.zip.chunks: ", "the manifest says"}},
      {"the chunk index names a chunk the archive does not hold",
       [&](const fs::path& out) { edit_index(out, [](chunks::Index& ix) { ix.entries[0].chunks[1].hash[0] ^= 1; }); },
       {"warning: chunk index client.zip.chunks: entry `pack.bin`: chunk 2 of "}},
      {"the chunk index describes another file",
       [&](const fs::path& out) { edit_index(out, [&](chunks::Index& ix) { ix.entries[0].md5 = other_md5; }); },
       {"warning: chunk index client.zip.chunks: entry `pack.bin`: not the file the manifest lists"}},
      {"entries the launcher refuses",
       [&](const fs::path& out) {
         // Clears the published release first, so its chunk index and manifest do not stay beside
         // the hand-made archive.
         fs::remove_all(out);
         write_hostile_release(out);
       },
       {"error: archive entry `../evil.txt`: unsafe name", "error: archive entry `out`: a link leading out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path client = tmp.path() / "client", out = tmp.path() / "out";
    write_file(client / "a.txt", "aaa");
    write_file(client / "data/b.bin", "bbb");
    write_file(client / "quarn", "#!/bin/sh\n");
    // 640 KiB is more than the largest chunk of any chunker version (384 KiB for version 2), so
    // the pack has at least two chunks. The case that alters `chunks[1]` relies on this, and its
    // message counts from one: "chunk 2 of".
    write_file(client / "pack.bin", testsupport::mixed_pack(640 * 1024, 7));
    fs::permissions(client / "quarn", fs::perms(0755));
    ASSERT_TRUE(publish::publish_client(options_for(client, out)).has_value());
    // Bending comes before the server starts because the server mounts `out` as a folder: the
    // cases that remove it have created it again by then.
    c.bend(out);
    FolderServer server(out);
    publish::DeepOptions options;
    // The check works inside the test's own folder, where the count at the end can see anything it
    // leaves.
    options.work_dir = tmp.path();
    // Quarn.app is not in this client, and the intact release must still pass: a listed executable
    // that the release lacks is no error.
    options.executables = {"quarn", "Quarn.app"};
    auto lines = publish::check_archive_deep(server.base(), options);
    SCOPED_TRACE(joined(lines));
    // A broken chunk index only warns: players still install, at full cost.
    EXPECT_EQ(publish::bucket_usable(lines),
              std::none_of(c.lines.begin(), c.lines.end(), [](const std::string& l) { return l.starts_with("error"); }));
    // Each expected text may stand anywhere in a line, unlike in has_line, so a case can give a
    // line's start and a later part such as "the manifest says" as two items.
    for (const auto& want : c.lines) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const CheckLine& l) {
        return publish::format_line(l).find(want) != std::string::npos;
      })) << want;
    }
    if (c.lines.empty()) {
      EXPECT_TRUE(has_line(lines, "ok: archive client.zip: "));
      if (fs::exists(out / "client.zip.chunks")) {
        EXPECT_TRUE(has_line(lines, "ok: chunk index client.zip.chunks: 1 files"));
      }
    }
    // Nothing of the download or its extraction is left behind.
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) left += e.path().filename().string().starts_with("quarnelctl-deep");
    EXPECT_EQ(left, 0u);
  }
}

TEST(DeepCheck, ToolExitsNonZeroAndUnderstandsAManifestAddress) {
  TempDir tmp;
  const fs::path client = tmp.path() / "client", out = tmp.path() / "out";
  write_file(client / "a.txt", "aaa");
  // This client has no `quarn` and only a small file, so the exit status of 0 below also shows
  // that neither an executable nor a chunk index is required.
  ASSERT_TRUE(publish::publish_client(options_for(client, out)).has_value());
  FolderServer server(out);
  // The manifest's own address where the folder is expected.
  Ran ok = run_captured(std::string(QUARNELCTL) + " check-bucket --deep " + quote(server.base() + "/manifest.json") + " 2>&1");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("note: " + server.base() + "/manifest.json is the manifest's address; using its folder"),
            std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("ok: archive client.zip: "), std::string::npos) << ok.out;

  // The server is already running and reads the folder on each request, so the second run of the
  // tool sees this change without a restart.
  edit_manifest(out, [](Json& j) { j["files"]["a.txt"]["hash"] = std::string(32, '0'); });
  Ran broken = run_captured(std::string(QUARNELCTL) + " check-bucket --deep " + quote(server.base()));
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("error: file a.txt: MD5 "), std::string::npos) << broken.out;
}

// The window's failure text does not name the archive; the tool adds the
// address in a line of its own and keeps the text as the last line.
TEST(SyncCommand, NamesTheArchiveItCouldNotFetch) {
  TempDir tmp;
  const fs::path client = tmp.path() / "client", out = tmp.path() / "out";
  write_file(client / "a.txt", "aaa");
  auto manifest = publish::publish_client(options_for(client, out));
  ASSERT_TRUE(manifest.has_value());
  // The manifest still names the archive, so the sync gets past the manifest and fails with 404 on
  // the download itself.
  fs::remove(out / "client.zip");
  FolderServer server(out);
  Ran r = run_captured(std::string(QUARNELCTL) + " sync --cdn " + quote(server.base()) + " --dir " +
                       quote(tmp.path() / "install") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  // The tool appends the archive's MD5 as a query, which the server ignores when it looks up the
  // file.
  EXPECT_NE(r.out.find("archive: " + server.base() + "/client.zip?hash=" + manifest->archive.hash + "\n"),
            std::string::npos) << r.out;
  // Checks the very end of the output, final newline included, so the address line has to come
  // before the failure text.
  EXPECT_TRUE(r.out.ends_with("Attempt 4: HTTP 404 Not Found\n")) << r.out;
}

// TLS's own words for a plain-HTTP port are "wrong version number"; the
// tool says what that means, before the failure text it keeps last.
TEST(SyncCommand, HintsAtAnHttpsAddressOnAPlainHttpPort) {
  TempDir tmp;
  // An empty folder is enough: the TLS handshake fails before any path is asked for.
  FolderServer server(tmp.path());
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port) + "/client/linux";
  const std::string hint = "hint: " + https + " is an https:// address, but the server there answers plain HTTP";
  Ran synced = run_captured(std::string(QUARNELCTL) + " sync --cdn " + quote(https) + " --dir " +
                            quote(tmp.path() / "install"));
  EXPECT_EQ(synced.status, 1);
  EXPECT_NE(synced.out.find(hint), std::string::npos) << synced.out;
  // The leading newline requires the failure text to begin a line of its own with other output
  // before it.
  EXPECT_NE(synced.out.rfind("\nFailed to fetch manifest: "), std::string::npos) << synced.out;
  Ran checked = run_captured(std::string(QUARNELCTL) + " check-bucket " + quote(https));
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find(hint), std::string::npos) << checked.out;
}

TEST(NewsFeedCheck, SaysWhetherTheWindowMayReadTheFeed) {
  struct Case {
    // Sent as the Access-Control-Allow-Origin header; empty means the header is missing.
    std::string allow_origin;
    bool usable;
    std::string line;
  };
  // The feed answers 200 with the same JSON in every case, so the header alone decides: `*` and
  // the window's own origin pass, while no header or another site's origin is an error.
  const Case cases[] = {
      {"*", true, "ok: news: HTTP 200 from "},
      {"app://localhost", true, "ok: news: HTTP 200 from "},
      {"", false, "error: news: http://127.0.0.1:"},
      {"https://quarnel.example", false, "error: news: Access-Control-Allow-Origin `https://quarnel.example`"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow_origin);
    FolderServer server(tmp.path(), c.allow_origin);
    // The check gets the API's base address and adds the feed's path itself, so `/api` here leads
    // to the `/api/launcher/news.php` handler.
    auto lines = publish::check_news_feed(server.root() + "/api");
    SCOPED_TRACE(joined(lines));
    EXPECT_EQ(publish::bucket_usable(lines), c.usable);
    EXPECT_TRUE(has_line(lines, c.line));
  }
}

}  // namespace
}  // namespace quarnel::test
