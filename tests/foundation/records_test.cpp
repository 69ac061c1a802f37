/*
 * Checks the records the sync code exchanges as JSON: reading manifests from text or from a JSON
 * value, writing progress and completion payloads, and placing the temp folder beside an
 * installation. Several manifest tests paste fragments into one template, so a case can spoil a
 * single member and leave the rest valid. The parsers give a value or an error, and a test checks
 * which before reading either. Written JSON is compared as exact text, which makes member order
 * and number form part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sync/records.hpp"

namespace quarnel {
namespace {

// A bare member without enclosing braces, to be pasted into an object's text.
constexpr const char* kArchive = R"("archive": {"name": "client.zip", "size": 10, "hash": "abc"})";

// The arguments are raw JSON text and nothing is escaped: `1` gives a number, `"1"` with its
// quotes a string. `extra` follows the archive directly and must bring its own leading comma.
// Unbalanced brackets pass through, which the rejection cases use.
std::string manifest_with(std::string version, std::string archive = kArchive,
                          std::string extra = "") {
  return "{\"version\": " + version + R"(, "files": {"a.txt": {"size": 1, "hash": "h"}}, )" +
         archive + extra + "}";
}

TEST(ManifestParse, Accepts) {
  // Takes the largest version that fits 32 bits, and an unknown member, which must not be an
  // error.
  auto m = parse_manifest_text(manifest_with("4294967295", kArchive, R"(, "notes": "release notes")"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, 4294967295u);
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files.at("a.txt").hash, "h");
  EXPECT_EQ(m->archive.name, "client.zip");

  // An empty `files` object is valid; leaving the member out is refused in the rejection cases.
  auto empty = parse_manifest_text(std::string(R"({"version": 0, "files": {}, )") + kArchive + "}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->files.empty());
}

TEST(ManifestParse, AcceptsValuesBuiltInCode) {
  // nlohmann keeps small integers built in code as signed numbers.
  Json value{{"version", 3},
             {"files", {{"a", {{"size", 1}, {"hash", "h"}}}}},
             {"archive", {{"name", "c.zip"}, {"size", 2}, {"hash", "g"}}}};
  auto m = parse_manifest(value);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, 3u);
  // Since signed numbers are accepted here, the sign has to be checked as well, or -1 could turn
  // into a huge version.
  value["version"] = -1;
  EXPECT_FALSE(parse_manifest(value));
}

TEST(ManifestParse, RejectsWithAReason) {
  struct Case {
    std::string text;
    std::string reason;  // a fragment of the error
  };
  // The first two rows lie just outside the range 0 to 4294967295. Fractions and quoted numbers
  // are refused, not converted. The last row leaves brackets open inside an unknown member:
  // skipped content must still be well-formed JSON.
  const Case cases[] = {
      {manifest_with("-1"), "integer `-1`"},
      {manifest_with("4294967296"), "integer `4294967296`"},
      {manifest_with("1.5"), "floating point"},
      {manifest_with("\"1\""), "string"},
      {manifest_with("1", R"("archive": null)"), "null"},
      {R"({"version": 1, "files": {}})", "missing field `archive`"},
      {std::string(R"({"version": 1, )") + kArchive + "}", "missing field `files`"},
      {manifest_with("1", R"("archive": {"name": "c.zip", "size": 1})"), "missing field `hash`"},
      {std::string(R"({"version": 1, "files": {"x": {"hash": "h"}}, )") + kArchive + "}",
       "missing field `size`"},
      {std::string(R"({"version": 1, "files": {"x": {"size": -3, "hash": "h"}}, )") + kArchive +
           "}",
       "integer `-3`"},
      {"[1, 2]", "sequence"},
      {"not json", "JSON"},
      // Where the text breaks, not only that it does.
      {"{\"version\": 1,\n \"files\": {\"a\": }}", "parse error at line 2, column "},
      {std::string(R"({"version": 1, "files": {}, )") + kArchive, "line 1, column "},
      {manifest_with("1", kArchive, R"(, "notes": [1, {"deep": [)"), "parse error at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_manifest_text(c.text);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().text.find(c.reason), std::string::npos) << m.error().text;
  }
}

TEST(ManifestParse, ArchiveNameMustBeAPlainFileName) {
  // Escapes are undone twice: the compiler turns `a\\\\b.zip` into `a\\b.zip`, and JSON reads that
  // as one backslash. Backslash and drive forms are refused whatever system the test runs on.
  for (const char* name : {"../escape.zip", "dir/client.zip", "..", ".", "", "a\\\\b.zip", "C:x.zip"}) {
    SCOPED_TRACE(name);
    auto m = parse_manifest_text(manifest_with(
        "1", std::string(R"("archive": {"name": ")") + name + R"(", "size": 1, "hash": "h"})"));
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().text.find("not a plain file name"), std::string::npos) << m.error().text;
  }
  // Spaces, hyphens and inner dots stay allowed, so the rule must not be tightened to letters and
  // digits.
  EXPECT_TRUE(parse_manifest_text(manifest_with(
      "1", R"("archive": {"name": "quarn-client 1.2.zip", "size": 1, "hash": "h"})")));
}

TEST(RecordsWrite, MembersInTheirFixedOrder) {
  EXPECT_EQ(to_json(DownloadProgress{65536, 200000, 1.5}).dump(),
            R"({"received":65536,"total":200000,"speed":1.5})");
  // JSON has no form for infinity or NaN, so such a speed is written as null and the payload stays
  // parseable.
  EXPECT_EQ(to_json(DownloadProgress{1, 2, std::numeric_limits<double>::infinity()}).dump(),
            R"({"received":1,"total":2,"speed":null})");
  EXPECT_EQ(to_json(DownloadProgress{0, 0, std::nan("")}).dump(),
            R"({"received":0,"total":0,"speed":null})");
  EXPECT_EQ(to_json(DownloadProgress{}).dump(), R"({"received":0,"total":0,"speed":0.0})");
  // Only a transfer of the changed entries says so; every other payload keeps its form.
  EXPECT_EQ(to_json(DownloadProgress{5, 10, 2.0, true}).dump(),
            R"({"received":5,"total":10,"speed":2.0,"changes":true})");
  EXPECT_EQ(to_json(complete_failure("Attempt 4: boom")).dump(),
            R"({"success":false,"errors":["Attempt 4: boom"],"files_downloaded":0})");
  // Here `size` precedes `hash`; the generic form below has them the other way round.
  EXPECT_EQ(to_json(ManifestEntry{3, "h"}).dump(), R"({"size":3,"hash":"h"})");
  // The generic form orders members by key, as read_client_files answers.
  EXPECT_EQ(to_generic_json(FileMap{{"b", {3, "h"}}, {"a", {1, "g"}}}).dump(),
            R"({"a":{"hash":"g","size":1},"b":{"hash":"h","size":3}})");
}

TEST(RecordsWrite, FilesCountIsThirtyTwoBits) {
  EXPECT_EQ(complete_success(5).files_downloaded, 5u);
  // The count wraps and is not capped: 4294967296 + 7 keeps its low 32 bits, which are 7.
  EXPECT_EQ(complete_success((std::size_t{1} << 32) + 7).files_downloaded, 7u);
}

TEST(RecordsWrite, ManifestRoundTrip) {
  auto m = parse_manifest_text(manifest_with("12"));
  ASSERT_TRUE(m);
  // Goes through dumped text, so the second parse sees what a reader of the written manifest would
  // get.
  auto again = parse_manifest(Json::parse(to_json(*m).dump()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->version, 12u);
  EXPECT_EQ(again->files.at("a.txt").size, 1u);
  // Index 1 is right after the opening brace, so `version` is the first member written.
  EXPECT_EQ(to_json(*m).dump().find("\"version\""), 1u);
}

TEST(TempDir, SiblingOfTheInstallation) {
  EXPECT_EQ(temp_dir_for("/home/p/.local/share/Quarnel/quarn"),
            fs::path("/home/p/.local/share/Quarnel/temp"));
  // A bare relative name has no parent to hold a sibling, so the folder goes inside it.
  EXPECT_EQ(temp_dir_for("quarn"), fs::path("quarn/temp"));
  EXPECT_EQ(temp_dir_for("/"), fs::path("/temp"));
  // Spellings of the same installation share its sibling.
  for (const char* spelled : {"/a/quarn/", "/a/quarn//", "/a/quarn/.", "/a/x/../quarn", "/a/./quarn/"}) {
    // The path has to be normalised before its parent is taken: the parent of `/a/quarn/` is
    // `/a/quarn`, which would put the temp folder inside the installation.
    EXPECT_EQ(temp_dir_for(spelled), fs::path("/a/temp")) << spelled;
  }
  EXPECT_EQ(temp_dir_for("quarn/"), fs::path("quarn/temp"));
}

// The same text goes through both readers, directly and by way of a parsed tree, and they must
// agree even on odd input.
TEST(ManifestParse, StreamedReadingMatchesTheDocumentTree) {
  // Unknown members (nested or not) are passed over, a repeated member
  // replaces the earlier one, and every entry arrives.
  std::string text = R"({"notes": {"x": [1, {"files": 2}]}, "version": 1, "files": {"old": {"size": 1, "hash": "o"}},
                         "files": {"a": {"size": 1, "hash": "h", "extra": [true]}, "b/c": {"size": 2, "hash": "g"}},
                         "archive": {"name": "c.zip", "size": 3, "hash": "k", "more": null}, "version": 9})";
  auto streamed = parse_manifest_text(text);
  auto tree = parse_manifest(Json::parse(text));
  ASSERT_TRUE(streamed) << streamed.error();
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(to_generic_json(streamed->files), to_generic_json(tree->files));
  EXPECT_EQ(to_json(streamed->archive).dump(), to_json(tree->archive).dump());
  EXPECT_EQ(streamed->version, tree->version);
  // Agreement alone would not show which duplicate won; the later version, 9, must replace 1.
  EXPECT_EQ(streamed->version, 9u);
  EXPECT_EQ(streamed->files.size(), 2u);
  // A repeated `files` replaces the whole map and does not merge: `a` and `b/c` remain, `old` is
  // gone.
  EXPECT_FALSE(streamed->files.contains("old"));
}

}  // namespace
}  // namespace quarnel
