// The disk tests' archives on Windows, where Python cannot be started from
// the test program: the same entries written by the program itself.
#include "disk_support.hpp"
#include "support/zip_writer.hpp"

namespace disktest {

void python_zip(const fs::path& archive, const std::vector<PyEntry>& entries) {
  std::vector<ZipItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back({e.name, e.data, e.mode, e.deflate});
  write_file(archive, zip_archive(items));
}

}  // namespace disktest
