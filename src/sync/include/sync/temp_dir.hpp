#pragma once
// The temp folder beside the installation, handled without ever following a
// link: whatever stands at its name that is not a real folder is replaced.
#include <filesystem>
#include <vector>

#include "sys/result.hpp"

namespace quarnel {

[[nodiscard]] Result<void> prepare_temp_dir(const std::filesystem::path& temp);
void clear_temp_dir(const std::filesystem::path& temp, const std::vector<std::filesystem::path>& keep);
void remove_temp_dir(const std::filesystem::path& temp);

}  // namespace quarnel
