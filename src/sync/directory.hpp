#pragma once
// The archive's central directory, read from the part of the archive the
// temp folder holds: first where the end records say it is, then its
// entries with their byte extents.
#include <optional>

#include "sync/partial_archive.hpp"
#include "sync/plan.hpp"

namespace quarnel {

// Where the central directory lies, from the end records in `tail` (held).
// Nothing when they are missing or do not fit the archive.
std::optional<ByteRange> locate_directory(const PartialArchive& partial, ByteRange tail);

// The entries of the directory at `directory` (held). Nothing when the
// directory cannot be read or an entry lies outside the archive's data.
std::optional<CentralDirectory> read_directory(const PartialArchive& partial, ByteRange tail, ByteRange directory);

}  // namespace quarnel
