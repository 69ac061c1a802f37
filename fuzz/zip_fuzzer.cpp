// libFuzzer target: the input is an archive file. Every entry is opened and read to the end, in
// chunk sizes chosen by the input, with a cap on the total output so a legitimately huge entry
// does not stall the run. Crashes, sanitizer reports, leaks, timeouts and out-of-memory are the
// findings; error results are expected and ignored.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "zip/zip.hpp"

namespace {

constexpr std::size_t kMaxTotalOutput = 64 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }

  auto archive = quarnel::zip::Archive::from_fd(fd);
  if (!archive) return 0;

  // Small chunks shake out codec state kept across calls; large ones the fast paths.
  std::size_t chunk = size > 0 ? (data[size - 1] % 4 == 0 ? 1 + data[0] % 17 : 256 * 1024)
                               : 4096;
  auto storage = std::make_unique_for_overwrite<std::byte[]>(chunk);
  std::span<std::byte> buffer(storage.get(), chunk);
  std::size_t total = 0;
  const auto& entries = archive->entries();
  for (std::size_t i = 0; i < entries.size() && total < kMaxTotalOutput; ++i) {
    auto reader = archive->open_entry(i);
    if (!reader) continue;
    std::uint64_t produced = 0;
    while (total < kMaxTotalOutput) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      produced += *n;
      total += *n;
      // The one promise a caller relies on to bound its disk use.
      if (produced > entries[i].uncompressed_size) std::abort();
    }
    if (entries[i].uncompressed_size <= 4096) {
      auto all = archive->read_all(i, 4096);
      if (all && all->size() != entries[i].uncompressed_size) std::abort();
    }
  }
  return 0;
}
