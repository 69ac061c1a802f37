#pragma once
// The one decision of a synchronisation: given the release, what the
// installation holds, what the temp folder already holds of the archive and,
// when it is known, the archive's central directory, how the files that
// differ are brought over. A pure function: every path and fallback of the
// engine is a row of its table test.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sync/partial_archive.hpp"
#include "sync/records.hpp"

namespace quarnel {

// Gaps up to this size between wanted entries are fetched rather than split
// into another request.
inline constexpr std::uint64_t kCoalesceGap = 64 * 1024;
// More requests than this is not a patch-sized update.
inline constexpr std::size_t kMaxRangeRequests = 512;

// One entry of the archive's central directory, as the plan needs it.
struct DirectoryEntry {
  std::string name;  // as the reader decoded it
  bool is_directory = false;
  bool is_link = false;
  ByteRange extent = {};  // local header, data and descriptor: up to the next entry
  std::optional<std::uint32_t> mode = {};  // st_mode, when the archive records one
};

// The central directory of the release's archive, read from the bytes the
// temp folder holds.
struct CentralDirectory {
  ByteRange tail;       // the end records as fetched
  ByteRange directory;  // the central directory itself
  std::vector<DirectoryEntry> entries;
};

// A changed file whose new entry has a verified chunk index: the compressed
// ranges of the chunks its local copy does not hold, each a chunk or a run
// of neighbouring ones.
struct ChunkedEntry {
  std::size_t entry = 0;           // by central-directory index
  std::vector<ByteRange> fetch;    // in order, within the entry's extent
};

struct PlanInput {
  const Manifest& manifest;
  const FileMap& local;            // the inventory of the installation
  const RangeSet& held;            // bytes of this release's archive already in temp
  std::string_view validator = {}; // the server's validator for them; empty when unknown
  bool whole_archive_only = false; // never only the changed entries
  const CentralDirectory* directory = nullptr;
  // Entries to build from chunks rather than fetch whole.
  const std::vector<ChunkedEntry>* chunked = nullptr;
  // Building from chunks went wrong: every entry travels whole.
  bool chunks_failed = false;
  // Bytes of the chunk index, part of what a chunked update costs.
  std::uint64_t chunk_index_size = 0;
};

struct Plan {
  enum class Kind {
    UpToDate,       // every listed file is present with its hash
    Whole,          // the archive from its first byte
    Resume,         // the archive from `resume_at`: the held prefix is kept
    ReadDirectory,  // fetch `tail` to learn the central directory, then plan again
    Ranged,         // fetch `fetch` and install `entries` only
  };
  // Why a plan took the whole archive although the installation holds part
  // of the release.
  enum class Why {
    Chosen,          // the plan's kind is what the inputs call for
    Asked,           // the caller wants the whole archive
    NothingCurrent,  // no listed file is current: the whole archive is cheaper
    TooSmall,        // not an archive with end records
    NotInArchive,    // a file to update has no entry in the archive
    TooMuch,         // fetching entries would cost more than half the archive
    TooManyRequests, // more than kMaxRangeRequests ranges
  };
  Kind kind = Kind::Whole;
  Why why = Why::Chosen;
  std::uint64_t resume_at = 0;      // Resume: the held prefix's end
  ByteRange tail = {};              // ReadDirectory: the end of the archive
  EntrySet entries = {};            // Ranged: by central-directory index
  std::unordered_set<std::string> writes = {};  // Ranged: the listed files those entries write
  std::size_t files = 0;            // Ranged: file and link entries chosen
  // Ranged: entries built from chunks, by central-directory index. They are
  // not in `entries` (nothing extracts them) but their files are in `writes`.
  std::vector<std::size_t> chunked = {};
  std::vector<ByteRange> fetch = {};  // Ranged: bytes not held yet, in order
  std::uint64_t cost = 0;           // Ranged: every byte the ranged update fetches
  std::uint64_t growth = 0;         // Ranged: what the installation grows by, at most
};

// True when some listed file is absent from `local` or has another hash.
bool needs_update(const FileMap& manifest_files, const FileMap& local);

Plan plan_update(const PlanInput& input);

}  // namespace quarnel
