#pragma once
// The quick start: proving from the installation record alone, with one
// metadata call per file and no map of the manifest, that an installation
// still holds exactly the release a freshly fetched manifest describes.
#include <filesystem>
#include <string_view>

namespace quarnel {

// True when `record_text` (the installation record, as on disk) was written
// for `install_dir` and for the manifest whose bytes have MD5
// `manifest_digest`, vouches for every file that manifest lists, and every
// one of those files is still a regular file, reached without passing a
// link, whose metadata equals the record's and settled before the record's
// stats were taken (stat_cache.hpp). Anything else, including a record this
// reader does not follow (an escaped character in a name, a record of an
// older version, a path listed twice or out of order), gives false: the
// caller then takes the full check, whose answer this one never contradicts.
bool record_proves_current(std::string_view record_text, const std::filesystem::path& install_dir,
                           std::string_view manifest_digest);

}  // namespace quarnel
