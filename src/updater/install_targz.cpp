#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <fmt/std.h>
#include <stdlib.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "install_common.hpp"
#include "sys/os_error.hpp"

namespace quarnel::updater {

namespace {

using detail::components;
using detail::plain_rename;

// A fresh directory beside `root`, so moves between them stay renames on one
// file system.
Result<fs::path> make_sibling(const fs::path& root, std::string_view tag) {
  std::string templ = (root.parent_path() / fmt::format(".{}.{}-XXXXXX", root.filename().string(), tag)).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    return fail(os_error(errno, OsText::Bare)
                    .wrapped(fmt::format("Failed to create a temporary directory beside {}: ", root)));
  }
  return fs::path(buf.data());
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

Result<void> extract_release(std::span<const std::uint8_t> archive_bytes, const fs::path& into) {
  std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
  std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
  if (!reader || !writer) return fail("Extraction failed: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // No owners, and nothing written through a link. Destinations are
  // absolute (built below from checked names), so only ".." is refused here.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) !=
      ARCHIVE_OK) {
    return fail(fmt::format("Extraction failed: {}", archive_error_string(reader.get())));
  }

  std::optional<std::string> top;
  std::size_t files = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return fail(fmt::format("Extraction failed: {}", archive_error_string(reader.get())));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = components(name);
    if (!parts) {
      return fail(fmt::format(
          "Refusing the update archive: the entry {} would land outside the new folder", name));
    }
    if (parts->empty()) continue;
    const auto type = archive_entry_filetype(entry);
    if (!top) top = (*parts)[0];
    if ((*parts)[0] != *top || (parts->size() == 1 && type != AE_IFDIR)) {
      return fail(fmt::format(
          "Refusing the update archive: it must hold one top-level folder, found {}", name));
    }
    if (parts->size() == 1) continue;  // the top-level folder itself
    fs::path dest = into;
    for (std::size_t i = 1; i < parts->size(); ++i) dest /= (*parts)[i];
    archive_entry_set_pathname(entry, dest.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    const char* link = archive_entry_hardlink(entry);
    if (!link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return fail(fmt::format("Refusing the update archive: {} is not a file, folder or link", name));
    }
    if (link) {
      auto lparts = components(link);
      if (!lparts || lparts->size() < 2 || (*lparts)[0] != *top) {
        return fail(fmt::format(
            "Refusing the update archive: the link {} would reach outside the new folder", name));
      }
      fs::path target = into;
      for (std::size_t i = 1; i < lparts->size(); ++i) target /= (*lparts)[i];
      archive_entry_set_hardlink(entry, target.c_str());
    }
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return fail(fmt::format("Extraction failed: {}: {}", name, archive_error_string(writer.get())));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return fail(fmt::format("Extraction failed: {}: {}", name, archive_error_string(writer.get())));
        }
      }
      if (r != ARCHIVE_EOF) {
        return fail(fmt::format("Extraction failed: {}: {}", name, archive_error_string(reader.get())));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return fail(fmt::format("Extraction failed: {}: {}", name, archive_error_string(writer.get())));
    }
    if (type != AE_IFDIR) ++files;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail(fmt::format("Extraction failed: {}", archive_error_string(writer.get())));
  }
  if (files == 0) return fail("Refusing the update archive: it holds no files");
  return {};
}

Result<void> install_archive(std::span<const std::uint8_t> archive_bytes,
                             const InstallOptions& options) {
  const auto rename = options.rename ? options.rename : plain_rename;
  std::error_code ec;
  const fs::path root = QUARNEL_TRY(detail::place_to_replace(options.root));

  auto fresh = QUARNEL_TRY(make_sibling(root, "new"));
  auto discard_fresh = [&] { fs::remove_all(fresh, ec); };
  if (auto ok = extract_release(archive_bytes, fresh); !ok) {
    discard_fresh();
    return ok;
  }
  if (options.required_file && !fs::exists(fs::symlink_status(fresh / *options.required_file))) {
    discard_fresh();
    return fail(fmt::format("Refusing the update archive: its folder has no {}",
                            *options.required_file));
  }
  // The new folder takes over the old one's access rights (mkdtemp makes 0700).
  fs::permissions(fresh, fs::status(root, ec).permissions(), ec);

  auto aside = make_sibling(root, "old");
  if (!aside) {
    discard_fresh();
    return fail(aside.error());
  }
  // Renaming onto the empty directory replaces it.
  if (auto moved = rename(root, *aside)) {
    discard_fresh();
    fs::remove(*aside, ec);
    return fail(os_error(moved, OsText::Bare).wrapped("Failed to move the current launcher aside: "));
  }
  if (auto moved = rename(fresh, root)) {
    // Never leave the user without a launcher: put the old one back.
    auto restored = rename(*aside, root);
    if (restored) {
      // Both folders stay where they are so nothing is lost.
      Error error = os_error(moved, OsText::Bare).wrapped("Failed to move the new launcher into place: ");
      error.text += fmt::format("; the previous launcher is kept in {}", aside->string());
      return fail(std::move(error));
    }
    discard_fresh();
    return fail(os_error(moved, OsText::Bare).wrapped("Failed to move the new launcher into place: "));
  }
  // Lets desktops and file browsers notice the change; the outcome does not matter.
  fs::last_write_time(root, fs::file_time_type::clock::now(), ec);
  fs::remove_all(*aside, ec);
  return {};
}

}  // namespace quarnel::updater
