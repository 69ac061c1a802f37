// The plan as a table: every way a run can take (up to date, whole,
// resumed, reading the directory, ranged) and every fallback from ranged to
// whole, from the inputs alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/chunks.hpp"
#include "sync/plan.hpp"

namespace quarnel {
namespace {

using Kind = Plan::Kind;
using Why = Plan::Why;

// A release of three files and the archive that holds them: each entry's
// extent is 1,000 bytes, the directory sits at the end of a 100 kB archive.
constexpr std::uint64_t kArchiveSize = 100'000;

Manifest release() {
  Manifest m;
  m.version = 2;
  m.files = {{"quarn", {10, "q2"}}, {"data/a.dat", {20, "a2"}}, {"data/b.dat", {30, "b2"}}};
  m.archive = ArchiveEntry{"client.zip", kArchiveSize, "z"};
  return m;
}

FileMap installed(std::initializer_list<std::pair<const char*, const char*>> files) {
  FileMap local;
  for (const auto& [path, hash] : files) local[path] = ManifestEntry{5, hash};
  return local;
}

DirectoryEntry file(std::string name, std::uint64_t at, std::uint64_t size = 1'000) {
  return DirectoryEntry{std::move(name), false, false, ByteRange{at, at + size}};
}
DirectoryEntry dir(std::string name, std::uint64_t at) {
  return DirectoryEntry{std::move(name), true, false, ByteRange{at, at + 100}};
}
DirectoryEntry link(std::string name, std::uint64_t at) {
  return DirectoryEntry{std::move(name), false, true, ByteRange{at, at + 100}};
}

// Entries spread apart, so neighbours do not merge unless said.
CentralDirectory directory(std::vector<DirectoryEntry> entries) {
  return CentralDirectory{ByteRange{kArchiveSize - 500, kArchiveSize}, ByteRange{kArchiveSize - 2'000, kArchiveSize - 22},
                          std::move(entries)};
}

CentralDirectory the_archive() {
  return directory({dir("data/", 0), file("quarn", 200'00), file("data/a.dat", 200'000 / 4 + 5'000),
                    file("data/b.dat", 80'000)});
}

RangeSet held(std::vector<ByteRange> ranges) {
  RangeSet set;
  for (auto r : ranges) set.add(r);
  return set;
}

struct Row {
  const char* name;
  FileMap local;
  RangeSet held;
  std::string validator;
  bool whole_only = false;
  std::optional<CentralDirectory> directory;
  Kind kind;
  Why why = Why::Chosen;
  std::uint64_t resume_at = 0;
  std::vector<std::string> entries = {};     // the ranged plan's chosen entries
  std::vector<ByteRange> fetch = {};         // and what it fetches
};

std::vector<std::string> chosen(const Plan& plan, const CentralDirectory& d) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    if (plan.entries[i]) names.push_back(d.entries[i].name);
  }
  return names;
}

TEST(Plan, EveryPathAndEveryFallback) {
  const Manifest m = release();
  const FileMap one_stale = installed({{"quarn", "q2"}, {"data/a.dat", "a1"}, {"data/b.dat", "b2"}});
  const FileMap all_stale = installed({{"quarn", "q1"}, {"data/a.dat", "a1"}});
  const std::vector<Row> rows = {
      {"every file current", installed({{"quarn", "q2"}, {"data/a.dat", "a2"}, {"data/b.dat", "b2"}}), {}, "",
       false, std::nullopt, Kind::UpToDate},
      {"a file missing, nothing held: the directory first", installed({{"quarn", "q2"}, {"data/a.dat", "a2"}}), {},
       "", false, std::nullopt, Kind::ReadDirectory},
      {"nothing current: the whole archive", all_stale, {}, "", false, std::nullopt, Kind::Whole,
       Why::NothingCurrent},
      {"nothing current, a prefix held with its validator: resumed", all_stale, held({{0, 40'000}}), "\"v\"",
       false, std::nullopt, Kind::Resume, Why::NothingCurrent, 40'000},
      {"a prefix held without a validator is not trusted", all_stale, held({{0, 40'000}}), "", false,
       std::nullopt, Kind::Whole, Why::NothingCurrent},
      {"held bytes that do not start at zero resume nothing", all_stale, held({{10, 40'000}}), "\"v\"", false,
       std::nullopt, Kind::Whole, Why::NothingCurrent},
      {"the whole archive asked for", one_stale, held({{0, 1'000}}), "\"v\"", true, std::nullopt, Kind::Resume,
       Why::Asked, 1'000},
      {"ranged: the stale file's entry only", one_stale, {}, "", false, the_archive(), Kind::Ranged, Why::Chosen, 0,
       {"data/a.dat"}, {{55'000, 56'000}}},
      {"ranged: what is held is not fetched again", one_stale, held({{55'000, 55'600}}), "\"v\"", false,
       the_archive(), Kind::Ranged, Why::Chosen, 0, {"data/a.dat"}, {{55'600, 56'000}}},
      {"ranged: the stale file has no entry", one_stale, {}, "", false,
       directory({file("quarn", 0), file("data/b.dat", 5'000)}), Kind::Whole, Why::NotInArchive},
      {"ranged costs more than half the archive", one_stale, {}, "", false,
       directory({file("quarn", 0), file("data/a.dat", 5'000, 60'000), file("data/b.dat", 70'000)}), Kind::Whole,
       Why::TooMuch},
      {"an archive too small to hold end records", one_stale, {}, "", false, std::nullopt, Kind::Whole,
       Why::TooSmall},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Manifest manifest = m;
    if (std::string(row.name).starts_with("an archive too small")) manifest.archive.size = 21;
    const PlanInput input{.manifest = manifest, .local = row.local, .held = row.held, .validator = row.validator,
                          .whole_archive_only = row.whole_only,
                          .directory = row.directory ? &*row.directory : nullptr};
    const Plan plan = plan_update(input);
    EXPECT_EQ(plan.kind, row.kind);
    EXPECT_EQ(plan.why, row.why);
    if (row.kind == Kind::Resume) {
      EXPECT_EQ(plan.resume_at, row.resume_at);
    }
    if (row.kind == Kind::ReadDirectory) {
      EXPECT_EQ(plan.tail.end, kArchiveSize);
      // The end record, the longest comment and ZIP64's two records.
      EXPECT_EQ(plan.tail.start, kArchiveSize - (22 + 65535 + 20 + 56));
    }
    if (row.kind == Kind::Ranged) {
      EXPECT_EQ(chosen(plan, *row.directory), row.entries);
      EXPECT_EQ(plan.fetch, row.fetch);
      std::uint64_t bytes = 0;
      for (auto r : plan.fetch) bytes += r.size();
      EXPECT_EQ(plan.cost, bytes + 2'000) << "the cost counts reading the directory";
    }
  }
}

// More ranges than a patch-sized update sends: every other file changed,
// each entry apart from the next.
TEST(Plan, TooManyRequestsTakeTheWholeArchive) {
  Manifest m;
  m.archive = ArchiveEntry{"client.zip", 1'000'000'000, "z"};
  FileMap local;
  std::vector<DirectoryEntry> entries;
  for (int i = 0; i < 1'100; ++i) {
    std::string name = "f" + std::to_string(i);
    m.files[name] = ManifestEntry{1, "new"};
    local[name] = ManifestEntry{1, i % 2 ? "new" : "old"};
    entries.push_back(file(name, static_cast<std::uint64_t>(i) * 200'000, 100));
  }
  const CentralDirectory d{ByteRange{m.archive.size - 1'000, m.archive.size},
                           ByteRange{m.archive.size - 900, m.archive.size - 22}, entries};
  const RangeSet nothing;
  const Plan plan = plan_update({.manifest = m, .local = local, .held = nothing, .directory = &d});
  EXPECT_EQ(plan.kind, Kind::Whole);
  EXPECT_EQ(plan.why, Why::TooManyRequests);

  // Every fourth file stale: 275 requests.
  for (int i = 0; i < 1'100; i += 4) local["f" + std::to_string(i)].hash = "new";
  const Plan fewer = plan_update({.manifest = m, .local = local, .held = nothing, .directory = &d});
  EXPECT_EQ(fewer.kind, Kind::Ranged);
  EXPECT_EQ(fewer.fetch.size(), 275u);
}

// A directory entry travels only when no file or link below it makes the
// extraction create it anyway; links always travel (the inventory does not
// see them), and neighbours closer than the gap merge into one request.
TEST(Plan, DirectoriesOnlyWhenNothingElseMakesThem) {
  Manifest m = release();
  const FileMap local = installed({{"quarn", "q2"}, {"data/a.dat", "a1"}, {"data/b.dat", "b2"}});
  std::vector<DirectoryEntry> entries = {dir("data/", 0), dir("empty/", 1'000), dir("lib/", 130'000),
                                         link("lib/current", 131'000), file("quarn", 140'000),
                                         file("data/a.dat", 141'000), file("data/b.dat", 142'000)};
  // 620 more directories that hold files of the release.
  for (int i = 0; i < 620; ++i) {
    std::string d = "pack" + std::to_string(i);
    m.files[d + "/x"] = ManifestEntry{1, "x"};
    entries.push_back(dir(d + "/", 143'000 + static_cast<std::uint64_t>(i) * 100'000));
  }
  FileMap current = local;
  for (int i = 0; i < 620; ++i) current["pack" + std::to_string(i) + "/x"] = ManifestEntry{1, "x"};
  m.archive.size = 100'000'000;
  const CentralDirectory d{ByteRange{m.archive.size - 500, m.archive.size},
                           ByteRange{m.archive.size - 400, m.archive.size - 22}, entries};
  const RangeSet nothing;
  const Plan plan = plan_update({.manifest = m, .local = current, .held = nothing, .directory = &d});
  ASSERT_EQ(plan.kind, Kind::Ranged);
  EXPECT_EQ(chosen(plan, d), (std::vector<std::string>{"empty/", "lib/current", "data/a.dat"}));
  EXPECT_EQ(plan.files, 2u);
  // "empty/" alone; the link and the file 10 kB apart merge.
  EXPECT_EQ(plan.fetch, (std::vector<ByteRange>{{1'000, 1'100}, {131'000, 142'000}}));
}

}  // namespace
}  // namespace quarnel

namespace quarnel {
namespace {

// A changed file whose local copy supplies most chunks: the plan fetches the
// other chunks' ranges instead of its entry, and falls back to the entry
// whenever the chunks cannot be trusted to stand for it.
// With nothing current, only a large file held in another version, which a
// chunk index may let the update rebuild, makes the directory worth reading.
TEST(Plan, NothingCurrentButALargeFileAChunkIndexCanRebuild) {
  struct Case {
    const char* name;
    bool index;
    std::uint64_t size;  // of quarn in the release
    Kind kind;
  };
  for (const auto& c : {Case{"a chunk index and a large stale file", true, chunks::kWorthChunking + 1, Kind::ReadDirectory},
                        Case{"no chunk index", false, chunks::kWorthChunking + 1, Kind::Whole},
                        Case{"a chunk index, but the file is small", true, chunks::kWorthChunking, Kind::Whole}}) {
    SCOPED_TRACE(c.name);
    Manifest m = release();
    m.files.at("quarn").size = c.size;
    if (c.index) m.chunk_index = ArchiveEntry{"client.zip.chunks", 100, "i"};
    const FileMap local = installed({{"quarn", "q1"}, {"data/a.dat", "a1"}});
    const RangeSet none;
    const Plan plan = plan_update({.manifest = m, .local = local, .held = none});
    EXPECT_EQ(plan.kind, c.kind);
  }
}

TEST(Plan, ChunkedEntriesAndTheirFallbacks) {
  const Manifest m = release();
  const FileMap one_stale = installed({{"quarn", "q2"}, {"data/a.dat", "a1"}, {"data/b.dat", "b2"}});
  const CentralDirectory archive = the_archive();  // data/a.dat is entry 2, bytes 55,000 to 56,000
  const CentralDirectory big =
      directory({file("quarn", 0), file("data/a.dat", 5'000, 60'000), file("data/b.dat", 70'000)});
  constexpr std::uint64_t kIndex = 300;
  struct ChunkRow {
    const char* name;
    const CentralDirectory& directory;
    std::vector<ChunkedEntry> chunked;
    RangeSet held = {};
    bool failed = false;
    Kind kind = Kind::Ranged;
    Why why = Why::Chosen;
    std::vector<std::size_t> built = {};        // entries built from chunks
    std::vector<std::string> extracted = {};    // entries extracted from the archive
    std::vector<ByteRange> fetch = {};
  };
  const std::vector<ChunkRow> rows = {
      {"only the missing chunks travel", archive, {{2, {{55'100, 55'200}, {55'400, 55'500}}}}, {}, false,
       Kind::Ranged, Why::Chosen, {2}, {}, {{55'100, 55'200}, {55'400, 55'500}}},
      {"touching chunks go as one request", archive, {{2, {{55'100, 55'200}, {55'200, 55'300}}}}, {}, false,
       Kind::Ranged, Why::Chosen, {2}, {}, {{55'100, 55'300}}},
      {"chunk bytes already held are not fetched again", archive, {{2, {{55'100, 55'200}}}},
       held({{55'100, 55'150}}), false, Kind::Ranged, Why::Chosen, {2}, {}, {{55'150, 55'200}}},
      {"every chunk held locally: nothing to fetch", archive, {{2, {}}}, {}, false, Kind::Ranged, Why::Chosen,
       {2}, {}, {}},
      {"a chunk outside its entry: the entry travels whole", archive, {{2, {{54'000, 54'100}}}}, {}, false,
       Kind::Ranged, Why::Chosen, {}, {"data/a.dat"}, {{55'000, 56'000}}},
      {"chunks refused: the entry travels whole", archive, {{2, {{55'100, 55'200}}}}, {}, true, Kind::Ranged,
       Why::Chosen, {}, {"data/a.dat"}, {{55'000, 56'000}}},
      {"chunks of a current file are not used", archive, {{1, {{20'100, 20'200}}}}, {}, false, Kind::Ranged,
       Why::Chosen, {}, {"data/a.dat"}, {{55'000, 56'000}}},
      {"chunks of an entry the directory lacks are not used", archive, {{9, {{55'100, 55'200}}}}, {}, false,
       Kind::Ranged, Why::Chosen, {}, {"data/a.dat"}, {{55'000, 56'000}}},
      {"chunks costing more than half the archive: the whole archive", big, {{1, {{5'100, 60'000}}}}, {}, false,
       Kind::Whole, Why::TooMuch},
      {"few chunks of a large entry keep the update ranged", big, {{1, {{30'000, 31'000}}}}, {}, false,
       Kind::Ranged, Why::Chosen, {1}, {}, {{30'000, 31'000}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const PlanInput input{.manifest = m, .local = one_stale, .held = row.held, .directory = &row.directory,
                          .chunked = &row.chunked, .chunks_failed = row.failed, .chunk_index_size = kIndex};
    const Plan plan = plan_update(input);
    EXPECT_EQ(plan.kind, row.kind);
    EXPECT_EQ(plan.why, row.why);
    if (row.kind != Kind::Ranged) continue;
    EXPECT_EQ(plan.chunked, row.built);
    EXPECT_EQ(chosen(plan, row.directory), row.extracted);
    EXPECT_EQ(plan.fetch, row.fetch);
    EXPECT_TRUE(plan.writes.contains("data/a.dat")) << "a built file is still verified as written";
    std::uint64_t bytes = 0;
    for (auto r : plan.fetch) bytes += r.size();
    EXPECT_EQ(plan.cost, bytes + 2'000 + (row.built.empty() ? 0 : kIndex));
  }
}

}  // namespace
}  // namespace quarnel
