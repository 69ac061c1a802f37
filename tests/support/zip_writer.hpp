#pragma once
// ZIP archives written in the test program itself, for the builds that
// cannot start the build machine's zip or Python (Windows, under Wine).
#include <string>
#include <vector>

namespace testsupport {

struct ZipItem {
  std::string name;  // as stored, unchecked; a folder ends with '/'
  std::string data;
  unsigned mode = 0100644;  // Unix mode in the external attributes; 0 for a DOS entry
  bool deflate = false;
};

// The bytes of a ZIP holding `items` in order, without extra fields.
std::string zip_archive(const std::vector<ZipItem>& items);

}  // namespace testsupport
