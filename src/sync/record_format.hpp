#pragma once
// The installation record's text, in one place: the writer, the full reader
// (parse_install_record, declared in sync/install_record.hpp) and the quick
// scanner of the start check.
//
// The writer lays a record out on one line, members in this order:
//
//   {"executables":[NAME,...],"installation":DIR,"manifest":MD5,
//    "manifest_files":N,"stats_taken_at":NS,"version":V,
//    "files":[[PATH,MD5,SIZE,MTIME,CTIME,DEVICE,INODE,MODE],...]}
//
// "installation", "stats_taken_at" and "files" come with a stat cache;
// "manifest" and "manifest_files" when that cache vouches for every file of
// the manifest. The rows are sorted by path (bytewise), each path once.
// Records of older launchers hold fewer members; the full reader takes any
// JSON with an unsigned "version", members in any order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/install_record.hpp"
#include "sync/stat_cache.hpp"

namespace quarnel::record_format {

// The whole text of `record`, ending in a newline. The manifest's digest is
// written only with a cache, and counts the cache's files as the manifest's.
std::string text_of(const InstallRecord& record);

// A record as the quick scanner sees it: views into the text.
struct ScannedRow {
  std::string_view path;
  std::string_view hash;
  FileStat stat;
};
struct ScannedRecord {
  std::uint32_t version = 0;
  std::vector<std::string_view> executables;
  std::string_view installation;
  std::string_view manifest;  // empty when absent
  std::optional<std::uint64_t> manifest_files;
  std::int64_t taken_at_ns = 0;
  std::vector<ScannedRow> files;  // strictly ascending by path
};

// Reads a record with a stat cache laid out as text_of writes it (members in
// any order), tens of times faster than a general JSON reader. Whatever it
// gives equals what parse_install_record reads from the same text; it gives
// nothing for anything it does not expect: an escaped character, a repeated
// or unknown member, a malformed row, rows out of order or repeated, a record
// without a cache.
std::optional<ScannedRecord> scan(std::string_view text);

}  // namespace quarnel::record_format
