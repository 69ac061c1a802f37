#pragma once
// An update that fetches only the archive entries it needs: the end records
// and central directory with Range requests, then the entries for files that
// are missing or differ (and every link and directory entry), neighbours
// coalesced, into the partial archive. Any doubt ends it as Fallback, and the
// caller takes the whole archive instead.
#include <filesystem>
#include <optional>

#include "sync/engine.hpp"
#include "sync/partial_archive.hpp"

namespace quarnel::ranged {

// Gaps up to this size between wanted entries are fetched rather than split
// into another request.
inline constexpr std::uint64_t kCoalesceGap = 64 * 1024;
// More requests than this is not a patch-sized update.
inline constexpr std::size_t kMaxRequests = 512;
// The end records: the fixed end record, the longest comment, and ZIP64's
// locator and end record.
inline constexpr std::uint64_t kTailSize = 22 + 65535 + 20 + 56;

struct Ended {
  enum Kind { Installed, Staged, Cancelled, Fallback } kind = Fallback;
  std::optional<StagedUpdate> staged;
};

// True when some manifest file is already current: only then can a part of
// the archive be worth less than the whole.
bool holds_part(const FileMap& manifest_files, const FileMap& local);

Ended ranged_update(const DownloadRun& run, const fs::path& temp_dir);

}  // namespace quarnel::ranged
