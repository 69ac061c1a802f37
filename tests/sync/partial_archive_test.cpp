// The partial archive's held ranges and its sidecar: merging, loading a large
// or hostile sidecar, and keeping a copy that a killed transfer left short.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "disk_support.hpp"
#include "sync/partial_archive.hpp"

namespace {

using namespace disktest;
using quarnel::ArchiveEntry;
using quarnel::ByteRange;
using quarnel::Json;
using quarnel::PartialArchive;
using quarnel::RangeSet;
using Ranges = std::vector<ByteRange>;

RangeSet added(const Ranges& ranges) {
  RangeSet s;
  for (const auto& r : ranges) s.add(r);
  return s;
}

TEST(RangeSet, AddAndOfMergeAlike) {
  const Ranges held = {{10, 20}, {30, 40}, {50, 60}};
  struct Case {
    const char* what;
    ByteRange add;
    Ranges expected;
  };
  const std::vector<Case> cases = {
      {"before all, apart", {0, 5}, {{0, 5}, {10, 20}, {30, 40}, {50, 60}}},
      {"after all, apart", {70, 80}, {{10, 20}, {30, 40}, {50, 60}, {70, 80}}},
      {"in a gap, apart", {22, 28}, {{10, 20}, {22, 28}, {30, 40}, {50, 60}}},
      {"one byte from both neighbours", {21, 29}, {{10, 20}, {21, 29}, {30, 40}, {50, 60}}},
      {"touching the left neighbour", {20, 25}, {{10, 25}, {30, 40}, {50, 60}}},
      {"touching the right neighbour", {25, 30}, {{10, 20}, {25, 40}, {50, 60}}},
      {"bridging two", {20, 30}, {{10, 40}, {50, 60}}},
      {"overlapping a start", {5, 12}, {{5, 20}, {30, 40}, {50, 60}}},
      {"overlapping an end", {55, 65}, {{10, 20}, {30, 40}, {50, 65}}},
      {"inside one", {32, 38}, held},
      {"equal to one", {30, 40}, held},
      {"covering several and beyond", {15, 100}, {{10, 100}}},
      {"covering all", {0, 100}, {{0, 100}}},
      {"empty", {25, 25}, held},
      {"inverted", {28, 22}, held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RangeSet s = added(held);
    s.add(c.add);
    EXPECT_EQ(s.ranges(), c.expected);
    // The same union built at once, from the ranges in reverse order.
    Ranges all = {c.add, held[2], held[1], held[0]};
    EXPECT_EQ(RangeSet::of(all).ranges(), c.expected);
  }
}

TEST(RangeSet, MissingHoldsPrefixAndTotal) {
  RangeSet s = RangeSet::of({{30, 40}, {10, 20}, {50, 60}});
  struct Case {
    ByteRange range;
    Ranges missing;
  };
  const std::vector<Case> cases = {
      {{0, 70}, {{0, 10}, {20, 30}, {40, 50}, {60, 70}}},
      {{15, 35}, {{20, 30}}},  // starting and ending inside held ranges
      {{20, 30}, {{20, 30}}},  // exactly a gap
      {{40, 45}, {{40, 45}}},  // starting where a held range ends
      {{61, 90}, {{61, 90}}},  // beyond all
      {{0, 5}, {{0, 5}}},      // before all
      {{32, 38}, {}},
      {{10, 20}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.range.start << "-" << c.range.end);
    EXPECT_EQ(s.missing(c.range), c.missing);
    EXPECT_EQ(s.holds(c.range), c.missing.empty());
  }
  EXPECT_EQ(s.total(), 30u);
  EXPECT_EQ(s.prefix(), 0u);
  s.add({0, 10});
  EXPECT_EQ(s.prefix(), 20u);
}

const ArchiveEntry kArchive{"client.zip", 1000, std::string(32, 'a')};

std::string sidecar_text(const ArchiveEntry& archive, const Json& ranges, const std::string& validator = "\"v1\"") {
  return Json{{"hash", archive.hash}, {"size", archive.size}, {"validator", validator}, {"ranges", ranges}}.dump();
}

// A sidecar as large as a real one never gets still loads whole and in
// order; one beyond the caps is declined, not slowly taken in.
TEST(PartialArchiveSidecar, LargeSidecarLoadsAndOversizedOnesAreDeclined) {
  TempDir dir;
  constexpr std::uint64_t kCount = 100'000;
  ArchiveEntry archive{"client.zip", kCount * 20, std::string(32, 'b')};
  Ranges expected;
  Json listed = Json::array();
  for (std::uint64_t i = 0; i < kCount; ++i) {
    expected.push_back({i * 20, i * 20 + 10});
    listed.push_back(Json::array({i * 20, i * 20 + 10}));
  }
  std::shuffle(listed.begin(), listed.end(), std::mt19937(5));
  listed.push_back(Json::array({20, 25}));  // inside one already listed
  write_file(dir / "client.zip", "");
  fs::resize_file(dir / "client.zip", archive.size);
  write_file(dir / "client.zip.ranges.json", sidecar_text(archive, listed));
  auto p = PartialArchive::open(dir.path(), archive);
  EXPECT_EQ(p.held().ranges(), expected);
  EXPECT_EQ(p.validator(), "\"v1\"");

  struct Case {
    const char* what;
    std::string text;
  };
  Json too_many = Json::array();
  for (std::uint64_t i = 0; i <= quarnel::kMaxSidecarRanges; ++i) too_many.push_back(Json::array({i * 2, i * 2 + 1}));
  archive.size = std::max<std::uint64_t>(archive.size, quarnel::kMaxSidecarRanges * 2 + 2);
  fs::resize_file(dir / "client.zip", archive.size);
  const std::vector<Case> declined = {
      {"more ranges than the cap", sidecar_text(archive, too_many)},
      {"more bytes than the cap",
       sidecar_text(archive, Json::array({Json::array({0, 10})}), std::string(quarnel::kMaxSidecarBytes, 'e'))},
  };
  for (const auto& c : declined) {
    SCOPED_TRACE(c.what);
    write_file(dir / "client.zip.ranges.json", c.text);
    EXPECT_EQ(PartialArchive::open(dir.path(), archive).held().total(), 0u);
    EXPECT_FALSE(fs::exists(dir / "client.zip.ranges.json"));
  }
}

// A copy saved by PartialArchive itself, then left as a killed whole-archive
// transfer leaves it (shorter than the archive) or damaged in another way.
TEST(PartialArchiveSidecar, AShortFileIsKeptWhenItCoversWhatIsHeld) {
  const Ranges prefix = {{0, 512}};
  const Ranges with_entry = {{0, 512}, {700, 800}};  // and an entry a ranged update fetched
  auto cut_to = [](std::uintmax_t length) {
    return [length](const fs::path& d) { fs::resize_file(d / "client.zip", length); };
  };
  struct Case {
    const char* what;
    Ranges held;
    std::function<void(const fs::path& dir)> leave;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"as long as the archive", with_entry, [](const fs::path&) {}, true},
      {"shorter, covering every held byte", prefix, cut_to(600), true},
      {"cut exactly at the held end", prefix, cut_to(512), true},
      {"cut inside the held prefix", prefix, cut_to(511), false},
      {"cut before a held range", with_entry, cut_to(600), false},
      {"cut inside a held range", with_entry, cut_to(799), false},
      {"empty", prefix, cut_to(0), false},
      {"longer than the archive", prefix, cut_to(1001), false},
      {"missing", prefix, [](const fs::path& d) { fs::remove(d / "client.zip"); }, false},
      {"a link to a copy elsewhere", prefix,
       [](const fs::path& d) {
         fs::rename(d / "client.zip", d / "elsewhere.zip");
         fs::create_symlink(d / "elsewhere.zip", d / "client.zip");
       },
       false},
      {"sidecar of another archive", prefix,
       [](const fs::path& d) {
         ArchiveEntry other = kArchive;
         other.hash = std::string(32, 'f');
         write_file(d / "client.zip.ranges.json", sidecar_text(other, Json::array({Json::array({0, 512})})));
         fs::resize_file(d / "client.zip", 600);
       },
       false},
      {"unreadable sidecar", prefix,
       [](const fs::path& d) {
         write_file(d / "client.zip.ranges.json", "{\"hash\": ");
         fs::resize_file(d / "client.zip", 600);
       },
       false},
  };
  const std::string content = random_bytes(1000, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    if (std::string_view(c.what).find("link") != std::string_view::npos) continue;  // no links there
#endif
    TempDir dir;
    write_file(dir / "client.zip", content);
    auto saved = PartialArchive::open(dir.path(), kArchive);
    saved.set_validator("\"v1\"");
    for (const auto& r : c.held) saved.add(r);
    ASSERT_TRUE(saved.save());
    c.leave(dir.path());

    auto p = PartialArchive::open(dir.path(), kArchive);
    if (!c.kept) {
      EXPECT_EQ(p.held().total(), 0u);
      EXPECT_EQ(p.validator(), "");
      EXPECT_FALSE(fs::exists(dir / "client.zip.ranges.json"));
      continue;
    }
    EXPECT_EQ(p.held().ranges(), c.held);
    EXPECT_EQ(p.validator(), "\"v1\"");
    // Full length again, the held bytes as they were.
    EXPECT_EQ(fs::file_size(dir / "client.zip"), kArchive.size);
    EXPECT_EQ(read_file(dir / "client.zip").substr(0, 512), content.substr(0, 512));
  }
}

}  // namespace
