// The installation record's text: what the writer lays out, what the full
// reader takes from it, and the quick scanner, which must either give up or
// read exactly what the full reader reads.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record_format.hpp"
#include "sync/install_record.hpp"

namespace quarnel {
namespace {

const std::string kHashA = "2c1743a391305fbf367df8e4f069f9f9";
const std::string kHashB = "d41d8cd98f00b204e9800998ecf8427e";
const std::string kHashC = "0cc175b9c0f1b6a831c399e269772661";

// Three rows that between them use the edges of every field: a negative
// time, the largest size and device, a name beyond ASCII.
InstallRecord sample() {
  InstallRecord r;
  r.version = 7;
  r.executables = {"bin/quarn"};
  r.manifest_digest = "0123456789abcdef0123456789abcdef";
  StatCache cache;
  cache.installation = "/games/quarn";
  cache.version = 7;
  cache.taken_at_ns = 1700000000123456789;
  cache.files["data/b.bin"] = {{2049, 12, 0, -1, 0, 0100755}, kHashB};
  cache.files["a.txt"] = {{2049, 11, 5, 1690000000000000001, 1690000000000000002, 0100644}, kHashA};
  cache.files["data/\xc3\xa9.txt"] = {
      {18446744073709551615ull, 13, 18446744073709551615ull, 1, 2, 0100644}, kHashC};
  r.cache = std::move(cache);
  return r;
}

const std::string kRowA =
    R"(["a.txt","2c1743a391305fbf367df8e4f069f9f9",5,1690000000000000001,1690000000000000002,2049,11,33188])";
const std::string kRowB = R"(["data/b.bin","d41d8cd98f00b204e9800998ecf8427e",0,-1,0,2049,12,33261])";
const std::string kRowC =
    "[\"data/\xc3\xa9.txt\",\"0cc175b9c0f1b6a831c399e269772661\",18446744073709551615,1,2,"
    "18446744073709551615,13,33188]";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Scans `text`; when the scanner accepts it, checks that it read what the
// full reader reads. True when the scanner accepted it.
bool scanned_as_read(std::string_view text) {
  auto quick = record_format::scan(text);
  if (!quick) return false;
  auto full = parse_install_record(text);
  EXPECT_TRUE(full && full->cache) << "the scanner took what the full reader finds no cache in";
  if (!full || !full->cache) return true;
  EXPECT_EQ(quick->version, full->version);
  EXPECT_EQ(std::vector<std::string>(quick->executables.begin(), quick->executables.end()),
            full->executables);
  EXPECT_EQ(quick->installation, full->cache->installation);
  EXPECT_EQ(quick->taken_at_ns, full->cache->taken_at_ns);
  EXPECT_EQ(quick->manifest, full->manifest_digest);
  std::unordered_map<std::string, KnownFile> rows;
  for (const auto& row : quick->files) rows.emplace(row.path, KnownFile{row.stat, std::string(row.hash)});
  EXPECT_EQ(rows.size(), quick->files.size()) << "a path scanned twice";
  EXPECT_TRUE(rows == full->cache->files) << "the rows differ";
  return true;
}

TEST(RecordFormat, WritesTheLayoutEarlierLaunchersWroteAndRead) {
  const std::string head =
      R"({"executables":["bin/quarn"],"installation":"/games/quarn",)"
      R"("manifest":"0123456789abcdef0123456789abcdef","manifest_files":3,)"
      R"("stats_taken_at":1700000000123456789,"version":7,)";
  EXPECT_EQ(record_format::text_of(sample()), head + "\"files\":[" + kRowA + "," + kRowB + "," + kRowC + "]}\n");

  // Without a cache: only the release and its executables, digest or not.
  InstallRecord bare;
  bare.version = 1;
  bare.manifest_digest = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(record_format::text_of(bare), "{\"executables\":[],\"version\":1}\n");
  // A cache that does not cover the manifest: no digest, no count.
  InstallRecord partial = sample();
  partial.manifest_digest.clear();
  EXPECT_EQ(record_format::text_of(partial),
            R"({"executables":["bin/quarn"],"installation":"/games/quarn",)"
            R"("stats_taken_at":1700000000123456789,"version":7,"files":[)" +
                kRowA + "," + kRowB + "," + kRowC + "]}\n");
  // Names that need escaping are escaped, and bytes that are not UTF-8
  // replaced, so the text stays JSON.
  InstallRecord odd = bare;
  odd.executables = {"say \"hi\"\\", "bad\xff", "tab\there", "plain/name.exe"};
  EXPECT_EQ(record_format::text_of(odd),
            "{\"executables\":[\"say \\\"hi\\\"\\\\\",\"bad\xef\xbf\xbd\",\"tab\\there\",\"plain/name.exe\"],"
            "\"version\":1}\n");
}

TEST(RecordFormat, BothReadersReadBackWhatWasWritten) {
  const InstallRecord r = sample();
  const std::string text = record_format::text_of(r);
  auto full = parse_install_record(text);
  ASSERT_TRUE(full && full->cache);
  EXPECT_EQ(full->version, r.version);
  EXPECT_EQ(full->executables, r.executables);
  EXPECT_EQ(full->manifest_digest, r.manifest_digest);
  EXPECT_EQ(full->cache->installation, r.cache->installation);
  EXPECT_EQ(full->cache->version, r.version);
  EXPECT_EQ(full->cache->taken_at_ns, r.cache->taken_at_ns);
  EXPECT_TRUE(full->cache->files == r.cache->files);

  auto quick = record_format::scan(text);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->manifest_files, 3u);
  ASSERT_EQ(quick->files.size(), 3u);
  EXPECT_EQ(quick->files[0].path, "a.txt");
  EXPECT_EQ(quick->files[2].path, "data/\xc3\xa9.txt");
  EXPECT_TRUE(scanned_as_read(text));
}

TEST(RecordFormat, TheScannerGivesUpOrReadsWhatTheFullReaderReads) {
  const std::string good = record_format::text_of(sample());
  InstallRecord no_digest = sample();
  no_digest.manifest_digest.clear();
  struct Case {
    const char* what;
    std::string text;
    bool scanned;
  };
  const Case cases[] = {
      {"as written", good, true},
      {"written again by a JSON library, indented", Json::parse(good).dump(2), true},
      {"written without the manifest's digest", record_format::text_of(no_digest), true},
      {"of another installation", replaced(good, "/games/quarn", "/games/other"), true},
      {"a time of minus zero", replaced(good, ",1690000000000000001,", ",-0,"), true},
      // Rows the writer never writes, which the full reader takes all the same.
      {"a row repeated", replaced(good, kRowA + ",", kRowA + "," + kRowA + ","), false},
      {"a row repeated at the end", replaced(good, kRowC, kRowC + "," + kRowC), false},
      {"rows out of order", replaced(good, kRowA + "," + kRowB, kRowB + "," + kRowA), false},
      {"an escaped name", replaced(good, "\"a.txt\"", R"("a\".txt")"), false},
      {"a name spelled with an escape", replaced(good, "\"a.txt\"", R"("\u0061.txt")"), false},
      {"a member's name spelled with an escape", replaced(good, "\"version\"", R"("vers\u0069on")"), false},
      {"a tab in a name", replaced(good, "\"a.txt\"", "\"a\t.txt\""), false},
      {"a name that is not UTF-8", replaced(good, "\xc3\xa9", "\xc3\x28"), false},
      // Members.
      {"no version", replaced(good, ",\"version\":7", ""), false},
      {"the version as text", replaced(good, "\"version\":7", "\"version\":\"7\""), false},
      {"a version beyond 32 bits", replaced(good, "\"version\":7", "\"version\":4294967296"), false},
      {"a negative version", replaced(good, "\"version\":7", "\"version\":-7"), false},
      {"the installation a number", replaced(good, "\"/games/quarn\"", "7"), false},
      {"the time of the stats as text",
       replaced(good, "1700000000123456789", "\"1700000000123456789\""), false},
      {"the count of files as text", replaced(good, "\"manifest_files\":3", "\"manifest_files\":\"3\""), false},
      {"the digest a number", replaced(good, "\"0123456789abcdef0123456789abcdef\"", "123"), false},
      {"the rows an object", good.substr(0, good.find("\"files\":")) + "\"files\":{}}", false},
      {"a member repeated", replaced(good, "{", "{\"version\":7,"), false},
      {"the rows repeated", replaced(good, "{", "{\"files\":[],"), false},
      {"an unknown member", replaced(good, "{", "{\"extra\":1,"), false},
      {"a record of an older launcher, without stats", "{\"executables\":[],\"version\":7}\n", false},
      {"text after the record", good + "x", false},
      // Fields of a row.
      {"a negative size", replaced(good, "\",5,", "\",-5,"), false},
      {"a size with a leading zero", replaced(good, "\",5,", "\",05,"), false},
      {"a size beyond 64 bits", replaced(good, "[\"data/\xc3\xa9.txt\",\"" + kHashC + "\",18446744073709551615",
                                         "[\"data/\xc3\xa9.txt\",\"" + kHashC + "\",18446744073709551616"),
       false},
      {"a time with a fraction", replaced(good, ",1690000000000000001,", ",1690000000000000001.0,"), false},
      {"a time with an exponent", replaced(good, ",1690000000000000001,", ",1e3,"), false},
      {"a time beyond 63 bits", replaced(good, ",1690000000000000001,", ",9223372036854775808,"), false},
      {"a mode beyond 32 bits", replaced(good, ",11,33188]", ",11,4294967296]"), false},
      {"a digest that is a number", replaced(good, "\"" + kHashA + "\"", "17"), false},
      {"a row with a ninth field", replaced(good, ",11,33188]", ",11,33188,0]"), false},
      {"a row short of a field", replaced(good, ",11,33188]", ",33188]"), false},
      {"a row that is an object", replaced(good, kRowA, "{}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scanned_as_read(c.text), c.scanned);
  }
}

TEST(RecordFormat, CutOrChangedTextNeverMisleadsTheScanner) {
  const std::string good = record_format::text_of(sample());
  // Cut anywhere: only the text without its final newline is still whole.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(scanned_as_read(std::string_view(good).substr(0, n)), n + 1 >= good.size());
  }
  // Any one byte changed to one that means something to a JSON reader: the
  // scanner may take more or less, but never something else.
  std::size_t scanned = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (char c : std::string_view(" \",:[]{}-09.e\\\x80x")) {
      if (good[i] == c) continue;
      std::string text = good;
      text[i] = c;
      SCOPED_TRACE(text);
      scanned += scanned_as_read(text);
    }
  }
  // Some changes keep the record valid (a digit for a digit, a letter in a name).
  EXPECT_GT(scanned, 0u);
}

}  // namespace
}  // namespace quarnel
