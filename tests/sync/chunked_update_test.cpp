// Ranged updates that rebuild a large file from the chunks its installed
// copy already holds and the few chunks that changed, against a release
// published with a chunk index; and every way that falls back.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "publish/publish.hpp"
#include "support/cdn.hpp"
#include "support/mixed_pack.hpp"
#include "sync/chunks.hpp"
#include "sync/run.hpp"

namespace quarnel {
namespace {

using testing::Cdn;
using testing::EventLog;
using testing::TempDir;
using testing::client;

constexpr std::uint64_t kThreshold = 256 * 1024;
constexpr std::size_t kPackSize = 3 << 20;

std::map<std::string, std::string> release_files(const std::string& pack) {
  return {{"data/pack.bin", pack}, {"data/notes.txt", "notes"}, {"quarn", "#!/bin/sh\necho game\n"}};
}

// A release as the publisher writes it: archive, index and manifest.
struct Published {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> objects;  // bucket name to bytes
  Manifest manifest;
  std::string manifest_json;
};

Published publish_release(const std::map<std::string, std::string>& files, bool executable_pack = false,
                          std::uint8_t chunker_version = chunks::kChunkerVersion) {
  TempDir work;
  testing::install_files(work.path() / "client", files);
  if (executable_pack) fs::permissions(work.path() / "client" / "data" / "pack.bin", fs::perms(0755));
  publish::PublishOptions o;
  o.client_dir = work.path() / "client";
  o.out_dir = work.path() / "out";
  o.chunk_threshold = kThreshold;
  o.chunker_version = chunker_version;
  auto m = publish::publish_client(o);
  if (!m) ADD_FAILURE() << m.error();
  Published p;
  p.files = files;
  p.manifest = *m;
  p.manifest_json = testing::read_file(o.out_dir / "manifest.json");
  p.objects[m->archive.name] = testing::read_file(o.out_dir / m->archive.name);
  if (m->chunk_index) p.objects[m->chunk_index->name] = testing::read_file(o.out_dir / m->chunk_index->name);
  return p;
}

struct ChunkedUpdate : ::testing::Test {
  Cdn cdn;
  TempDir root;
  fs::path install = root.path() / "Quarnel" / "quarn";
  EventLog log;
  std::vector<std::string> notes;
  std::string pack = testsupport::mixed_pack(kPackSize, 21);
  // Rewrites an answer's body before the server cuts the asked range.
  std::function<void(const httplib::Request&, std::string&)> tamper;

  void serve(const Published& p) {
    cdn.on_manifest([json = p.manifest_json](const httplib::Request&, httplib::Response& res) {
      res.set_content(json, "application/json");
    });
    cdn.on_archive([this, objects = p.objects](const httplib::Request& req, httplib::Response& res) {
      auto it = objects.find(req.path.substr(req.path.rfind('/') + 1));
      if (it == objects.end()) {
        res.status = 404;
        return;
      }
      std::string body = it->second;
      if (tamper) tamper(req, body);
      res.set_content(body, "application/octet-stream");
    });
    cdn.ranges = true;
  }
  Result<DownloadOutcome> sync(bool no_chunks = false, bool whole = false) {
    SyncOptions o;
    o.no_chunks = no_chunks;
    o.whole_archive = whole;
    o.note = [this](const std::string& line) { notes.push_back(line); };
    return synchronise(log.app(), client(), cdn.base(), install, [] { return false; }, o);
  }
  void expect_installed(const Published& p) {
    for (const auto& [path, content] : p.files) {
      EXPECT_TRUE(testing::read_file(install / path) == content) << path << " differs";
    }
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() && it->path().filename().string().rfind(".quarnel", 0) != 0) ++files;
    }
    EXPECT_EQ(files, p.files.size()) << "no file beside the manifest's";
  }
  // The numbers of the "chunked: N of M chunks" line, if one was said.
  std::optional<std::pair<int, int>> chunked_line() const {
    static const std::regex line(R"(chunked: (\d+) of ([\d,]+) chunks, .* of .*)");
    for (const auto& n : notes) {
      std::smatch m;
      if (std::regex_match(n, m, line)) {
        std::string total = m[2];
        std::erase(total, ',');
        return std::pair{std::stoi(m[1]), std::stoi(total)};
      }
    }
    return std::nullopt;
  }
  bool said(std::string_view start) const {
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(start); });
  }
  std::uint64_t pack_entry_compressed(const Published& p) const {
    EXPECT_TRUE(p.manifest.chunk_index);
    auto index = chunks::decode_index(p.objects.at(p.manifest.chunk_index->name));
    if (!index) return 0;
    for (const auto& e : index->entries) {
      if (e.name == "data/pack.bin") return e.compressed;
    }
    return 0;
  }
};

// Against an index of each chunker version this launcher knows: releases
// published before the newest version keep their chunk path.
TEST_F(ChunkedUpdate, OnlyChangedChunksTravelAndTheFileEndsExact) {
  const std::size_t middle = kPackSize / 2 + 12'345;
  std::string overwritten = pack;
  overwritten.replace(middle, 4096, testsupport::random_bytes(4096, 1));
  std::string inserted = pack;
  inserted.insert(middle, testsupport::random_bytes(4096, 2));
  const std::string truncated = pack.substr(0, pack.size() - 500'000);
  std::string near_start = pack;
  near_start.replace(100, 10, "0123456789");
  const struct {
    const char* name;
    std::string now;  // the new release's pack; the installed one is `pack`
    bool executable = false;  // in the new release; the installed copy is not
  } cases[] = {
      {"4 KiB overwritten in the middle", overwritten},
      {"4 KiB inserted in the middle", inserted},
      {"the end cut off", truncated},
      {"ten bytes changed near the start, and the file made executable", near_start, true},
  };
  for (std::uint8_t version = 1; version <= chunks::kChunkerVersion; ++version) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, chunker version {}", c.name, version));
      notes.clear();
      fs::remove_all(root.path() / "Quarnel");
      testing::install_files(install, release_files(pack));
      const Published next = publish_release(release_files(c.now), c.executable, version);
      ASSERT_TRUE(next.manifest.chunk_index);
      serve(next);
      cdn.archive_bytes = 0;
      const std::size_t reports_before = log.named("download-progress").size();
      auto result = sync();
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*result));
      expect_installed(next);
      // Progress counts every byte fetched, the index with the chunks, and
      // never goes back.
      const auto reports = log.named("download-progress");
      ASSERT_GT(reports.size(), reports_before);
      std::uint64_t last = 0;
      for (std::size_t i = reports_before; i < reports.size(); ++i) {
        const auto received = reports[i].payload["received"].get<std::uint64_t>();
        EXPECT_GE(received, last);
        last = received;
      }
      EXPECT_EQ(last, cdn.archive_bytes.load()) << "bytes served, index included";
      EXPECT_EQ(reports.back().payload["total"].get<std::uint64_t>(), last);
      const auto mode = fs::status(install / "data" / "pack.bin").permissions() & fs::perms::all;
      EXPECT_EQ(mode, c.executable ? fs::perms(0755) : fs::perms(0644))
          << "the entry's mode, as extraction gives it";
      auto line = chunked_line();
      ASSERT_TRUE(line) << "the chunk path was not taken: " << ::testing::PrintToString(notes);
      EXPECT_LE(line->first, 2) << "chunks fetched";
      EXPECT_GT(line->second, 20);
      EXPECT_FALSE(said("chunked: refused"));
      // Index, end records, directory and two chunks: a small part of the entry.
      const std::uint64_t entry = pack_entry_compressed(next);
      EXPECT_LT(cdn.archive_bytes.load(), entry / 8) << "bytes fetched of an entry of " << entry;
    }
  }
}

// A file absent locally has no chunks to give: its entry travels whole, and
// the archive as the previous launcher reads it (its ranged path extracting
// the chunked entry, or the whole archive) installs the same bytes. An
// unchanged incompressible file keeps the pack's entry under half the
// archive, so that the ranged path is taken.
TEST_F(ChunkedUpdate, AbsentFileAndLaunchersWithoutTheChunkPathInstallTheSameBytes) {
  auto with_ballast = [](std::map<std::string, std::string> files) {
    files["data/ballast.bin"] = testsupport::random_bytes(8 << 20, 8);
    return files;
  };
  std::string changed = pack;
  changed.replace(kPackSize / 3, 4096, testsupport::random_bytes(4096, 3));
  const Published next = publish_release(with_ballast(release_files(changed)));
  serve(next);
  const struct {
    const char* name;
    bool remove_pack, no_chunks, whole;
  } ways[] = {
      {"pack absent locally", true, false, false},
      {"chunk path off: the entry by range", false, true, false},
      {"chunk path off: the whole archive", false, true, true},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    notes.clear();
    fs::remove_all(root.path() / "Quarnel");
    testing::install_files(install, with_ballast(release_files(pack)));
    if (w.remove_pack) fs::remove(install / "data" / "pack.bin");
    cdn.archive_bytes = 0;
    auto result = sync(w.no_chunks, w.whole);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*result));
    expect_installed(next);
    EXPECT_FALSE(chunked_line());
    EXPECT_GE(cdn.archive_bytes.load(), pack_entry_compressed(next)) << "the whole entry travelled";
    EXPECT_EQ(said("whole archive"), w.whole);
    EXPECT_EQ(said("ranged: 1 entries"), !w.whole);
  }
}

TEST_F(ChunkedUpdate, ACorruptChunkOrADamagedIndexFallsBackAndEndsCorrect) {
  std::string changed = pack;
  changed.replace(kPackSize / 2, 4096, testsupport::random_bytes(4096, 4));
  const Published next = publish_release(release_files(changed));
  const std::string index_name = next.manifest.chunk_index->name;
  auto index = chunks::decode_index(next.objects.at(index_name));
  ASSERT_TRUE(index);
  const std::uint64_t data_start = index->entries[0].data_offset;
  const std::uint64_t data_end = data_start + index->entries[0].compressed;

  // The index a newer publisher writes: a chunker version this launcher
  // does not know, its size and MD5 named by the manifest. It is refused
  // unread, and the entry travels whole.
  Published newer = next;
  {
    std::string& bytes = newer.objects.at(index_name);
    bytes[5] = static_cast<char>(chunks::kChunkerVersion + 1);
    newer.manifest.chunk_index->hash = testing::md5_hex(bytes);
    newer.manifest_json = publish::manifest_text(newer.manifest);
  }

  const struct {
    const char* name;
    std::function<void(const httplib::Request&, std::string&)> tamper;
    bool chunks_taken;
    const Published* release = nullptr;  // `next` unless said
  } faults[] = {
      {"the first chunk answer corrupt",
       [&, done = std::make_shared<bool>(false)](const httplib::Request& req, std::string& body) {
         if (*done || req.ranges.size() != 1 || req.path.ends_with(".chunks")) return;
         auto [first, last] = req.ranges.front();
         if (first < 0 || std::uint64_t(first) < data_start || std::uint64_t(last) >= data_end) return;
         *done = true;
         for (auto i = first; i <= last; ++i) body[i] = static_cast<char>(~body[i]);
       },
       true},
      // The game or the player writes the installed copy after it was
      // chunked: a chunk taken from it must be checked again when used.
      {"the installed copy changed while the chunks travelled",
       [&, done = std::make_shared<bool>(false)](const httplib::Request& req, std::string&) {
         if (*done || req.ranges.size() != 1 || req.path.ends_with(".chunks")) return;
         auto [first, last] = req.ranges.front();
         if (first < 0 || std::uint64_t(first) < data_start || std::uint64_t(last) >= data_end) return;
         *done = true;
         std::fstream local(install / "data" / "pack.bin", std::ios::in | std::ios::out | std::ios::binary);
         local.seekp(100);
         local.write("written meanwhile", 17);
       },
       true},
      {"a damaged index",
       [&](const httplib::Request& req, std::string& body) {
         if (req.path.ends_with(".chunks")) body[body.size() / 2] ^= 1;
       },
       false},
      {"an index cut short",
       [&](const httplib::Request& req, std::string& body) {
         if (req.path.ends_with(".chunks")) body.resize(body.size() - 24);
       },
       false},
      {"an index of a chunker version this launcher does not know", nullptr, false, &newer},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    notes.clear();
    fs::remove_all(root.path() / "Quarnel");
    testing::install_files(install, release_files(pack));
    serve(f.release ? *f.release : next);
    tamper = f.tamper;
    cdn.archive_bytes = 0;
    auto result = sync();
    tamper = nullptr;
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*result));
    expect_installed(next);
    EXPECT_EQ(chunked_line().has_value(), f.chunks_taken);
    EXPECT_EQ(said("chunked: refused"), f.chunks_taken);
    // Refused or failed, the chunks give way to the whole entry.
    EXPECT_GE(cdn.archive_bytes.load(), index->entries[0].compressed);
  }
}

}  // namespace
}  // namespace quarnel
