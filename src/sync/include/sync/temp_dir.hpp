#pragma once
// The scratch folder beside the installation (`…/temp`). Whatever stands at
// its path is handled as itself: a link there is removed as a link, and
// nothing is ever deleted through one, so a `temp` that links to another
// folder (or holds a link to one) cannot cost that folder its content.
#include <filesystem>
#include <vector>

#include "sys/result.hpp"

namespace quarnel {

namespace fs = std::filesystem;

// Makes `temp` a real directory, creating its parents as needed. A directory
// already there is kept with its content; anything else standing there (a
// link to a folder, to a file or to nothing, a regular file) is removed, the
// link itself and never what it points to, and a directory made in its
// place. Fails with the OS's error (errno kept).
Result<void> prepare_temp_dir(const fs::path& temp);

// Removes everything inside `temp` but the entries named in `keep` (by their
// last component, so `temp / name` and `name` both do), never following a
// link. When `temp` is not a real directory, only what stands there (a link
// or a file) is removed. Never fails: what cannot be removed stays.
void clear_temp_dir(const fs::path& temp, const std::vector<fs::path>& keep);

// Removes `temp`: a real directory with everything in it, a link or a file as
// itself. Never fails: what cannot be removed stays.
void remove_temp_dir(const fs::path& temp);

}  // namespace quarnel
