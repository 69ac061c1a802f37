/*
 * Reads an archive's directory out of a partly held file, in two steps that yield nothing on
 * failure. locate_directory searches the tail's bytes for the directory's range; read_directory
 * takes that range, opens the file as a ZIP archive and pairs each entry with its extent by
 * position.
 */
#include "directory.hpp"

#include <fcntl.h>

#include <span>
#include <string>

#include "sys/io.hpp"
#include "zip/zip.hpp"

namespace quarnel {

std::optional<ByteRange> locate_directory(const PartialArchive& partial, ByteRange tail) {
  std::string bytes(tail.size(), '\0');
  auto fd = sys::open_fd(partial.file(), O_RDONLY);
  if (!fd) return std::nullopt;
  auto read = sys::pread_all(fd->get(), std::span(bytes.data(), bytes.size()), tail.start);
  if (!read || *read != bytes.size()) return std::nullopt;
  auto place = zip::find_directory(std::string_view(bytes), tail.start);
  if (!place) return std::nullopt;
  return ByteRange{place->offset, place->offset + place->size};
}

std::optional<CentralDirectory> read_directory(const PartialArchive& partial, ByteRange tail, ByteRange directory) {
  auto archive = zip::Archive::open(partial.file());
  if (!archive) return std::nullopt;
  auto extents = zip::entry_extents(*archive, directory.start);
  if (!extents) return std::nullopt;
  CentralDirectory out{tail, directory, {}};
  out.entries.reserve(archive->entries().size());
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const auto& e = archive->entries()[i];
    // The type bits decide: 0120777 masks to 0120000, a symlink, while 0100644 does not. An entry
    // without a Unix mode is never a link.
    const bool link = e.unix_mode && (*e.unix_mode & 0170000) == 0120000;
    out.entries.push_back(
        DirectoryEntry{e.name, e.is_directory, link, ByteRange{(*extents)[i].start, (*extents)[i].end}, e.unix_mode});
  }
  return out;
}

}  // namespace quarnel
