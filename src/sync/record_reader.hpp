#pragma once
// Reads the installation record's text without building a document tree: a
// record of a large client lists tens of thousands of files, and a tree of
// them costs many times the text.
#include <optional>
#include <string_view>

#include "sync/install_record.hpp"

namespace quarnel {

// Nothing when the text is not a JSON object with an unsigned "version".
std::optional<InstallRecord> parse_install_record(std::string_view text);

}  // namespace quarnel
