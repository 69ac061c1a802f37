// The peer corpus: real-world and hostile archives from an established archive library's test
// suite, with what reference extractors made of each (EXPECTED.tsv). The archives stay outside
// this repository; the test reads them where they are and skips when they are absent.
//
// Every archive either reads as the chosen reference extracted it, or fails with the expected
// error; no entry ever yields more bytes than it declares.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

#ifndef QUARNEL_ZIP_PEER_CORPUS
#error "QUARNEL_ZIP_PEER_CORPUS must name the peer corpus directory"
#endif

namespace {

using namespace ziptest;
using quarnel::zip::Archive;

const fs::path kCorpus = QUARNEL_ZIP_PEER_CORPUS;

struct PeerCase {
  const char* archive;
  // Tool whose extraction is the expected content, or nullptr when the archive must not open.
  const char* reference;
  // Entries that must fail (on open or while reading), with a fragment of the error text.
  std::map<std::string, std::string> failing = {};
  // Reader name -> reference path, where the reference names an entry differently.
  std::map<std::string, std::string> renamed = {};
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.archive; }

const char* const kBsdtar = "bsdtar";

const std::vector<PeerCase> kCases = {
    {"test_compat_zip_1.zip", kBsdtar},
    {"test_compat_zip_2.zip", kBsdtar},  // junk between entries
    {"test_compat_zip_3.zip", kBsdtar},
    {"test_compat_zip_4.zip", kBsdtar},  // leading garbage
    {"test_compat_zip_5.zip", kBsdtar},  // sizes only in the central directory
    {"test_compat_zip_6.zip", kBsdtar},
    {"test_compat_zip_7.xps", kBsdtar},
    {"test_compat_zip_8.zip", kBsdtar, {}, {{"arc\\test", "arc/test"}}},
    {"test_read_format_zip.zip", kBsdtar, {{"file2", "CRC mismatch"}}},
    // A Unicode Path field whose CRC does not match its name is ignored: bsdtar uses it anyway.
    {"test_read_format_zip_7075_utf8_paths.zip", kBsdtar, {},
     {{"File 4 - \xc3\xa5.txt", "File 4 - xx.txt"}}},
    {"test_read_format_zip_7z_deflate.zip", kBsdtar},
    {"test_read_format_zip_7z_lzma.zip", kBsdtar},
    {"test_read_format_zip_bz2_hang.zip", nullptr},
    {"test_read_format_zip_bzip2.zipx", kBsdtar},
    {"test_read_format_zip_bzip2_multi.zipx", kBsdtar},
    {"test_read_format_zip_comment_stored_1.zip", kBsdtar},
    {"test_read_format_zip_comment_stored_2.zip", kBsdtar},
    {"test_read_format_zip_encryption_data.zip", kBsdtar,
     {{"bar.txt", "entry is encrypted"}, {"foo.txt", "entry is encrypted"}}},
    {"test_read_format_zip_encryption_header.zip", nullptr},
    {"test_read_format_zip_encryption_partially.zip", kBsdtar,
     {{"foo.txt", "entry is encrypted"}}},
    {"test_read_format_zip_extra_padding.zip", nullptr},  // no end record at all
    {"test_read_format_zip_high_compression.zip", kBsdtar},
    {"test_read_format_zip_jar.jar", kBsdtar},
    {"test_read_format_zip_length_at_end.zip", kBsdtar},
    {"test_read_format_zip_lzma.zipx", kBsdtar},
    {"test_read_format_zip_lzma_alone_leak.zipx", nullptr},
    {"test_read_format_zip_lzma_multi.zipx", kBsdtar},
    {"test_read_format_zip_lzma_stream_end.zipx", kBsdtar},
    {"test_read_format_zip_malformed1.zip", nullptr},
    {"test_read_format_zip_msdos.zip", kBsdtar},  // directories marked only by attribute
    {"test_read_format_zip_nested.zip", kBsdtar},
    {"test_read_format_zip_nofiletype.zip", kBsdtar},
    {"test_read_format_zip_padded1.zip", kBsdtar},
    {"test_read_format_zip_padded2.zip", kBsdtar},
    {"test_read_format_zip_padded3.zip", kBsdtar},
    {"test_read_format_zip_pkware_unix.zip", kBsdtar},
    {"test_read_format_zip_ppmd8.zipx", kBsdtar,
     {{"vimrc", "unsupported compression method 98 (PPMd)"}}},
    {"test_read_format_zip_ppmd8_crash_1.zipx", nullptr},
    {"test_read_format_zip_sfx", kBsdtar},
    {"test_read_format_zip_size_exceeds_declared_deflate.zip", kBsdtar,
     {{"first", "longer than its declared size"}}},
    {"test_read_format_zip_size_exceeds_declared_stored.zip", kBsdtar,
     {{"first", "sizes differ"}}},
    {"test_read_format_zip_symlink.zip", kBsdtar},
    {"test_read_format_zip_symlink_unsupported_compression.zip", kBsdtar,
     {{"bad_symlink", "unsupported compression method 200"}}},
    {"test_read_format_zip_traditional_encryption_data.zip", kBsdtar,
     {{"bar.txt", "entry is encrypted"}, {"foo.txt", "entry is encrypted"}}},
    {"test_read_format_zip_uncompressed_size_off_by_4gib.zip", kBsdtar,
     {{"hello.txt", "sizes differ"}}},
    {"test_read_format_zip_ux.zip", kBsdtar},
    {"test_read_format_zip_winzip_aes128.zip", kBsdtar, {{"README", "entry is encrypted"}}},
    {"test_read_format_zip_winzip_aes256_stored.zip", kBsdtar,
     {{"README", "entry is encrypted"}}},
    {"test_read_format_zip_with_invalid_traditional_eocd.zip", kBsdtar},
    {"test_read_format_zip_xz_multi.zipx", kBsdtar},
    {"test_read_format_zip_zip64a.zip", kBsdtar},
    {"test_read_format_zip_zip64b.zip", kBsdtar},
    {"test_read_format_zip_zipx_lzma_oom.zipx", nullptr},
    {"test_read_format_zip_zstd.zipx", kBsdtar},
    {"test_read_format_zip_zstd_multi.zipx", kBsdtar},
    {"unzip_test_symlink_1.zip", kBsdtar},
    {"unzip_test_symlink_2.zip", kBsdtar},
    {"unzip_test_symlink_dotdot.zip", kBsdtar},
    // bsdtar stops at an over-long extra field; the reader tolerates it, as unzip and 7z do.
    {"unzip_test_t_bad.zip", "unzip"},
};

struct Row {
  std::string kind, path, value, mode, size;
};

// EXPECTED.tsv rows keyed by archive and tool.
std::map<std::pair<std::string, std::string>, std::vector<Row>> load_expected() {
  std::map<std::pair<std::string, std::string>, std::vector<Row>> out;
  std::ifstream in(kCorpus / "EXPECTED.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) f.push_back(field);
    f.resize(8);
    out[{f[0], f[1]}].push_back(Row{f[3], f[4], f[5], f[6], f[7]});
  }
  return out;
}

std::string reference_path(const PeerCase& c, const std::string& name) {
  if (auto it = c.renamed.find(name); it != c.renamed.end()) return it->second;
  std::string p = name;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

bool is_optional_method(std::uint16_t method) {
  using namespace quarnel::zip;
  return method == kBzip2 || method == kLzma || method == kXz || method == kZstd ||
         method == kZstdOld;
}

class PeerCorpus : public ::testing::TestWithParam<PeerCase> {};

TEST(PeerCorpusTable, CoversEveryArchive) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "peer corpus not found at " << kCorpus;
  std::set<std::string> listed;
  for (const auto& c : kCases) listed.insert(c.archive);
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".tsv") || name.ends_with(".md")) continue;
    EXPECT_TRUE(listed.contains(name)) << name << " has no expectation in the table";
  }
}

TEST_P(PeerCorpus, ReadsAsExpected) {
  const PeerCase& c = GetParam();
  const fs::path path = kCorpus / c.archive;
  if (!fs::exists(path)) GTEST_SKIP() << "peer corpus not found at " << kCorpus;
  static const auto expected = load_expected();
  const auto started = std::chrono::steady_clock::now();

  auto archive = Archive::open(path);
  if (c.reference == nullptr) {
    ASSERT_FALSE(archive) << "expected the archive to be refused";
    EXPECT_FALSE(archive.error().empty());
    return;
  }
  ASSERT_TRUE(archive) << archive.error();

  auto rows_it = expected.find({c.archive, c.reference});
  ASSERT_NE(rows_it, expected.end()) << "no " << c.reference << " rows in EXPECTED.tsv";
  std::map<std::string, const Row*> rows;
  for (const Row& r : rows_it->second) {
    if (r.kind != "rc" && r.kind != "msg") rows[r.path] = &r;
  }

  std::set<std::string> seen_failures;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const auto& e = archive->entries()[i];
    auto got = read_entry(*archive, i, 64 * 1024);
    EXPECT_LE(got.data.size(), e.uncompressed_size) << e.name << " yielded more than declared";
    if (auto f = c.failing.find(e.name); f != c.failing.end()) {
      ASSERT_TRUE(got.error) << e.name << " should fail";
      EXPECT_NE(got.error->find(f->second), std::string::npos) << *got.error;
      EXPECT_TRUE(got.error->starts_with(e.name + ": ")) << *got.error;
      seen_failures.insert(e.name);
      continue;
    }
    // A build without a codec's library (Windows has no bzip2, LZMA, XZ or
    // zstd) refuses that method's entries by name instead of reading them.
    if (is_optional_method(e.method) && !quarnel::zip::method_supported(e.method)) {
      ASSERT_TRUE(got.error) << e.name << " uses a method this build lacks";
      EXPECT_NE(got.error->find("unsupported compression method " + std::to_string(e.method)),
                std::string::npos)
          << *got.error;
      rows.erase(reference_path(c, e.name));
      continue;
    }
    ASSERT_FALSE(got.error) << *got.error;
    std::string ref_path = reference_path(c, e.name);
    auto r = rows.find(ref_path);
    ASSERT_NE(r, rows.end()) << e.name << " not in the " << c.reference << " extraction";
    const Row& row = *r->second;
    bool is_link = e.unix_mode && (*e.unix_mode & 0170000) == 0120000;
    if (e.is_directory) {
      EXPECT_EQ(row.kind, "dir") << e.name;
    } else if (is_link) {
      EXPECT_EQ(row.kind, "symlink") << e.name;
      EXPECT_EQ(got.data, row.value) << e.name;
    } else {
      EXPECT_EQ(row.kind, "file") << e.name;
      EXPECT_EQ(md5_hex(got.data), row.value) << e.name;
      // The references ran with umask 022 and default 0644 for entries without a Unix mode.
      unsigned mode = e.unix_mode ? (*e.unix_mode & 0777 & ~022u) : 0644;
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04o", mode);
      EXPECT_EQ(buf, row.mode) << e.name;
    }
    rows.erase(r);
  }
  for (const auto& [name, fragment] : c.failing) {
    EXPECT_TRUE(seen_failures.contains(name)) << name << " was expected to fail";
  }
  // What the reference made and the reader did not list can only be a directory implied by a
  // path, or an entry the reader rightly refused.
  for (const auto& [p, row] : rows) {
    bool refused = false;
    for (const auto& [name, fragment] : c.failing) refused |= reference_path(c, name) == p;
    EXPECT_TRUE(row->kind == "dir" || refused) << p << " (" << row->kind << ") not read";
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LT(elapsed, std::chrono::seconds(10)) << "reading took too long";
}

INSTANTIATE_TEST_SUITE_P(Archives, PeerCorpus, ::testing::ValuesIn(kCases),
                         [](const auto& p) {
                           std::string n = p.param.archive;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
