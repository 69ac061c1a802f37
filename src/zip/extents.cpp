// The byte extent of each entry: what a copy of the archive must hold to read that entry.
#include <algorithm>

#include <fmt/format.h>

#include "zip/zip.hpp"

namespace quarnel::zip {

Result<std::vector<Extent>> entry_extents(const Archive& archive, std::uint64_t directory_offset) {
  const auto& entries = archive.entries();
  std::vector<std::uint64_t> starts;
  starts.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].local_header_offset >= directory_offset) {
      return std::unexpected(fmt::format("entry {} has local header offset {} at or beyond the central "
                                         "directory at {}",
                                         i, entries[i].local_header_offset, directory_offset));
    }
    starts.push_back(entries[i].local_header_offset);
  }
  // The central directory may list entries in any order; their data is in offset order.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<Extent> extents;
  extents.reserve(entries.size());
  for (const auto& e : entries) {
    auto next = std::upper_bound(starts.begin(), starts.end(), e.local_header_offset);
    extents.push_back({e.local_header_offset, next == starts.end() ? directory_offset : *next});
  }
  return extents;
}

}  // namespace quarnel::zip
