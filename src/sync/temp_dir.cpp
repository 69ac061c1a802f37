#include "sync/temp_dir.hpp"

#include <algorithm>
#include <system_error>

#include "sys/os_error.hpp"

namespace quarnel {

namespace fs = std::filesystem;

namespace {

bool real_dir(const fs::path& temp) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(temp, ec));
}

}  // namespace

Result<void> prepare_temp_dir(const fs::path& temp) {
  std::error_code ec;
  if (!real_dir(temp) && fs::exists(fs::symlink_status(temp, ec))) fs::remove(temp, ec);
  fs::create_directories(temp, ec);
  if (ec) return os_failure(ec.value());
  return {};
}

void clear_temp_dir(const fs::path& temp, const std::vector<fs::path>& keep) {
  std::error_code ec;
  if (!real_dir(temp)) {
    fs::remove(temp, ec);
    return;
  }
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    if (std::find(keep.begin(), keep.end(), entry.path().filename()) == keep.end()) fs::remove_all(entry.path(), ec);
  }
}

void remove_temp_dir(const fs::path& temp) {
  std::error_code ec;
  if (!real_dir(temp)) {
    fs::remove(temp, ec);
    return;
  }
  fs::remove_all(temp, ec);
}

}  // namespace quarnel
