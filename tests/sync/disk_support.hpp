// Helpers of the disk tests: the shared file helpers, and archives made with
// Python's zipfile.
#pragma once

#include <string>
#include <vector>

#include "support/files.hpp"

namespace disktest {

using namespace testsupport;

// Writes a ZIP with Python's zipfile. Each entry is "name", data, and the
// Unix mode recorded in the external attributes (0 for none, i.e. a DOS
// entry). Names may be hostile; nothing checks them.
struct PyEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
  bool deflate = false;
};
void python_zip(const fs::path& archive, const std::vector<PyEntry>& entries);

}  // namespace disktest
