#pragma once
// A local copy of the release archive that may hold only some of its bytes:
// the file `temp/<name>` has the archive's full length, filled at the right
// offsets, and the sidecar `temp/<name>.ranges.json` names the archive
// (hash, size), the server's validator for it and which byte ranges are
// present. It lets a cut transfer continue where it stopped, also after a
// restart, and lets an update fetch only the entries it needs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/records.hpp"
#include "sys/result.hpp"

namespace quarnel {

// Bytes [start, end) of the archive.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
};

// Sorted, disjoint, non-adjacent ranges.
class RangeSet {
 public:
  // The union of `ranges`, in any order, overlapping or not; empty ones are ignored. Sorted and
  // merged once, so a set of n ranges costs O(n log n) rather than n insertions.
  static RangeSet of(std::vector<ByteRange> ranges);

  // O(log n) to find the place, plus the ranges it merges or moves.
  void add(ByteRange range);
  // Stops holding the bytes of `range`.
  void remove(ByteRange range);
  // The parts of `range` not held.
  std::vector<ByteRange> missing(ByteRange range) const;
  bool holds(ByteRange range) const { return missing(range).empty(); }
  // How many bytes from offset 0 are held without a gap.
  std::uint64_t prefix() const;
  std::uint64_t total() const;
  const std::vector<ByteRange>& ranges() const { return ranges_; }
  void clear() { ranges_.clear(); }

 private:
  std::vector<ByteRange> ranges_;
};

// The most ranges a sidecar may name, and the most bytes it may take. Ranges
// come apart only between separate requests (a ranged update makes at most a
// few hundred a run, a whole-archive transfer holds one prefix), so a real
// sidecar names far fewer; one beyond these is corrupt or hostile and is
// declined before it can cost seconds or much memory. The byte cap fits the
// range cap at the widest numbers (44 bytes a range) with room for the rest.
inline constexpr std::size_t kMaxSidecarRanges = std::size_t{1} << 17;
inline constexpr std::uintmax_t kMaxSidecarBytes = 8 * 1024 * 1024;

class PartialArchive {
 public:
  // What is kept for `archive` in `temp_dir`. A sidecar naming another
  // archive, one that cannot be read or exceeds the caps above, a file longer
  // than the archive, or a held range beyond the file's end makes it start
  // empty (the sidecar is removed). A file shorter than the archive whose
  // length covers every held range (a transfer killed before it could extend
  // the file) is kept and extended to the archive's length.
  static PartialArchive open(const fs::path& temp_dir, const ArchiveEntry& archive);

  const fs::path& file() const { return file_; }
  const fs::path& sidecar() const { return sidecar_; }
  const ArchiveEntry& archive() const { return archive_; }
  const RangeSet& held() const { return held_; }
  // The server's ETag (or Last-Modified) for the archive; empty when unknown.
  const std::string& validator() const { return validator_; }

  void set_validator(std::string validator) { validator_ = std::move(validator); }
  void add(ByteRange range) { held_.add(range); }
  // Forgets bytes that turned out wrong, so that they are fetched again.
  void drop(ByteRange range) { held_.remove(range); }
  // Forgets every held byte (the file itself is truncated by the next writer).
  void forget() { held_.clear(); }

  // Writes the sidecar (atomically); the bytes it names must be written first.
  Result<void> save() const;
  // Removes the file and the sidecar; nothing is held afterwards.
  void discard();

 private:
  fs::path file_;
  fs::path sidecar_;
  ArchiveEntry archive_;
  RangeSet held_;
  std::string validator_;
};

}  // namespace quarnel
