#pragma once
// Keeps `quarnelctl sync --dir` from treating a directory that never held an
// installation as one: the run deletes every file the release does not list.
#include <filesystem>

#include "sync/records.hpp"
#include "sys/result.hpp"

namespace quarnel::ctl {

// Accepts an absent directory, one without regular files, and one with an
// installation record beside it; otherwise fails naming how many files the
// run would delete.
Result<void> check_sync_target(const std::filesystem::path& dir, const Manifest& manifest);

}  // namespace quarnel::ctl
