#include <fcntl.h>
#include <fmt/core.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "install_common.hpp"
#include "sync/name_rules.hpp"
#include "sys/io.hpp"
#include "sys/os_error.hpp"
#include "updater/install.hpp"
#include "zip/zip.hpp"
#ifdef _WIN32
#include "sys/posix_win.hpp"
#endif

namespace quarnel::updater {

namespace {

using detail::components;
using Rename = std::function<std::error_code(const fs::path&, const fs::path&)>;

// An aside folder holds the previous files in files/, and the marker once
// the install that moved them there has finished.
constexpr std::string_view kAsideFiles = "files";
constexpr std::string_view kFinished = "finished";

// UTF-8 whatever the system's code page, for failure texts.
std::string text(const fs::path& path) {
  const auto u8 = path.generic_u8string();
  return std::string(u8.begin(), u8.end());
}

std::string sibling_prefix(const fs::path& root, std::string_view tag) {
  return fmt::format(".{}.{}-", text(root.filename()), tag);
}

Error fs_error(const std::error_code& ec, std::string_view prefix) {
  return Error{std::string(prefix) + ec.message(), ErrorKind::LocalIo, ec.value()};
}

// A fresh directory beside `root`, so moves between them stay renames on one
// volume.
Result<fs::path> make_sibling(const fs::path& root, std::string_view tag) {
  static std::mt19937_64 random{std::random_device{}()};
  std::error_code ec;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const fs::path dir =
        root.parent_path() / fmt::format("{}{:06x}", sibling_prefix(root, tag), random() & 0xffffffu);
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) break;
  }
  if (!ec) ec = std::make_error_code(std::errc::file_exists);
  return fail(fs_error(ec, fmt::format("Failed to create a temporary directory beside {}: ", text(root))));
}

// Deletes what it can below `path` and goes on past what it cannot (on
// Windows: a running executable, a file some program holds open).
void remove_what_can_go(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(status)) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& child : children) remove_what_can_go(child);
  }
  if (!fs::remove(path, ec) && ec) {
    // Windows deletes no read-only file.
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove(path, ec);
  }
}

Result<void> write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto fd = QUARNEL_TRY(sys::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  QUARNEL_TRY(sys::write_all(fd.get(), bytes));
  return sys::close_fd(fd);
}

Result<void> copy_entry(const zip::Archive& archive, std::size_t index, const fs::path& dest,
                        const std::string& name) {
  auto reader = archive.open_entry(index);
  if (!reader) return fail(fmt::format("Extraction failed: {}", reader.error()));
  auto opened = sys::open_fd(dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (!opened) return fail(opened.error().wrapped(fmt::format("Extraction failed: {}: ", name)));
  sys::Fd fd = std::move(*opened);
  std::vector<char> buffer(1 << 16);
  while (true) {
    auto n = reader->read(buffer.data(), buffer.size());
    if (!n) return fail(fmt::format("Extraction failed: {}", n.error()));
    if (*n == 0) break;
    if (auto written = sys::write_all(fd.get(), std::string_view(buffer.data(), *n)); !written) {
      return fail(written.error().wrapped(fmt::format("Extraction failed: {}: ", name)));
    }
  }
  if (auto closed = sys::close_fd(fd); !closed) {
    return fail(closed.error().wrapped(fmt::format("Extraction failed: {}: ", name)));
  }
  return {};
}

// Unpacks the ZIP at `archive_path` into the empty folder `into`, the
// top-level folder removed. Every name is checked before anything is
// written.
Result<void> extract_zip_release(const fs::path& archive_path, const fs::path& into) {
  auto archive = zip::Archive::open(archive_path);
  if (!archive) return fail(fmt::format("Extraction failed: {}", archive.error()));

  struct Planned {
    std::size_t index;
    fs::path dest;
    std::string name;
    bool dir;
  };
  std::vector<Planned> plan;
  std::vector<std::string> paths;
  std::optional<std::string> top;
  std::size_t files = 0;
  const auto& entries = archive->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    const std::string& name = entry.name;
    // ZIPs written on Windows may separate with '\'.
    auto parts = components(name, "/\\");
    if (!parts) {
      return fail(fmt::format(
          "Refusing the update archive: the entry {} would land outside the new folder", name));
    }
    if (parts->empty()) continue;
    if (!top) top = (*parts)[0];
    if ((*parts)[0] != *top || (parts->size() == 1 && !entry.is_directory)) {
      return fail(fmt::format(
          "Refusing the update archive: it must hold one top-level folder, found {}", name));
    }
    if (parts->size() == 1) continue;
    if (entry.unix_mode) {
      const std::uint32_t type = *entry.unix_mode & 0170000;
      if (type == 0120000) {
        return fail(fmt::format("Refusing the update archive: {} is a link, which Windows does not install", name));
      }
      if (type != 0 && type != 0100000 && type != 0040000) {
        return fail(fmt::format("Refusing the update archive: {} is not a file or folder", name));
      }
    }
    std::string relative;
    fs::path dest = into;
    for (std::size_t p = 1; p < parts->size(); ++p) {
      if (p > 1) relative += '/';
      relative += (*parts)[p];
      dest /= fs::path(reinterpret_cast<const char8_t*>((*parts)[p].c_str()));
    }
    if (auto why = sync::name_refusal(relative, sync::NameRules::Windows)) {
      return fail(fmt::format("Refusing the update archive: {}", *why));
    }
    paths.push_back(relative);
    plan.push_back({i, std::move(dest), name, entry.is_directory});
    if (!entry.is_directory) ++files;
  }
  if (auto clash = sync::case_collision(paths, sync::NameRules::Windows)) {
    return fail(fmt::format("Refusing the update archive: {}", *clash));
  }
  if (files == 0) return fail("Refusing the update archive: it holds no files");

  std::error_code ec;
  for (const Planned& p : plan) {
    fs::create_directories(p.dir ? p.dest : p.dest.parent_path(), ec);
    if (ec) return fail(fs_error(ec, fmt::format("Extraction failed: {}: ", p.name)));
    if (p.dir) continue;
    QUARNEL_TRY(copy_entry(*archive, p.index, p.dest, p.name));
    if (const auto& mode = entries[p.index].unix_mode) {
      // The executable bit where there is one; Windows has none.
      fs::permissions(p.dest, static_cast<fs::perms>(*mode & 0777), ec);
    }
  }
  return {};
}

// Files (anything not a folder, links included) and folders below `dir`,
// relative, sorted so that a folder comes before what it holds.
struct Tree {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
};

Result<Tree> list_tree(const fs::path& dir) {
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(dir);
    if (fs::is_directory(it->symlink_status(ec))) {
      tree.dirs.push_back(relative);
    } else {
      tree.files.push_back(relative);
    }
    if (ec) break;
  }
  if (ec) return fail(fs_error(ec, fmt::format("Failed to list {}: ", text(dir))));
  std::sort(tree.files.begin(), tree.files.end());
  std::sort(tree.dirs.begin(), tree.dirs.end());
  return tree;
}

// The file-by-file swap and what undoes it.
class Swap {
 public:
  Swap(const Rename& rename, fs::path root, fs::path fresh, fs::path aside)
      : rename_(rename), root_(std::move(root)), fresh_(std::move(fresh)), aside_(std::move(aside)) {}

  Result<void> run() {
    auto old_tree = list_tree(root_);
    if (!old_tree) return fail(old_tree.error().wrapped("Failed to move the current launcher aside: "));
    auto new_tree = list_tree(fresh_);
    if (!new_tree) return fail(new_tree.error().wrapped("Failed to move the new launcher into place: "));

    std::error_code ec;
    for (const fs::path& file : old_tree->files) {
      const fs::path to = aside_ / file;
      fs::create_directories(to.parent_path(), ec);
      if (ec) return fail(fs_error(ec, fmt::format("Failed to move the current launcher aside: {}: ", text(file))));
      if (auto moved = rename_(root_ / file, to)) {
        return fail(os_error(moved, OsText::Bare)
                        .wrapped(fmt::format("Failed to move the current launcher aside: {}: ", text(file))));
      }
      moved_old_.push_back(file);
    }
    // Old folders the release has no more (empty now), deepest first, so a
    // new file may take the name of an old folder.
    const std::set<fs::path> new_dirs(new_tree->dirs.begin(), new_tree->dirs.end());
    for (auto it = old_tree->dirs.rbegin(); it != old_tree->dirs.rend(); ++it) {
      if (!new_dirs.contains(*it) && fs::remove(root_ / *it, ec)) pruned_.push_back(*it);
    }
    for (const fs::path& dir : new_tree->dirs) {
      if (fs::create_directory(root_ / dir, ec)) {
        created_.push_back(dir);
      } else if (ec) {
        return fail(fs_error(ec, fmt::format("Failed to move the new launcher into place: {}: ", text(dir))));
      }
    }
    for (const fs::path& file : new_tree->files) {
      if (auto moved = rename_(fresh_ / file, root_ / file)) {
        return fail(os_error(moved, OsText::Bare)
                        .wrapped(fmt::format("Failed to move the new launcher into place: {}: ", text(file))));
      }
      moved_new_.push_back(file);
    }
    return {};
  }

  // Puts the previous files back; false when some could not be.
  bool undo() {
    bool whole = true;
    std::error_code ec;
    for (auto it = moved_new_.rbegin(); it != moved_new_.rend(); ++it) {
      if (rename_(root_ / *it, fresh_ / *it)) {
        fs::remove(root_ / *it, ec);
        if (ec) whole = false;
      }
    }
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) fs::remove(root_ / *it, ec);
    for (const fs::path& dir : pruned_) fs::create_directories(root_ / dir, ec);
    for (auto it = moved_old_.rbegin(); it != moved_old_.rend(); ++it) {
      fs::create_directories((root_ / *it).parent_path(), ec);
      if (rename_(aside_ / *it, root_ / *it)) whole = false;
    }
    return whole;
  }

 private:
  const Rename& rename_;
  fs::path root_, fresh_, aside_;
  std::vector<fs::path> moved_old_, moved_new_, pruned_, created_;
};

}  // namespace

void remove_install_leftovers(const fs::path& root) {
  const std::string prefix = sibling_prefix(root, "old");
  std::error_code ec;
  std::vector<fs::path> finished;
  for (fs::directory_iterator it(root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text(it->path().filename());
    if (name.starts_with(prefix) && fs::exists(it->path() / kFinished)) finished.push_back(it->path());
  }
  for (const fs::path& dir : finished) {
    remove_what_can_go(dir / kAsideFiles);
    // The marker goes last, so a folder still holding files stays known.
    if (!fs::exists(fs::symlink_status(dir / kAsideFiles, ec))) remove_what_can_go(dir);
  }
}

Result<void> install_zip_archive(std::span<const std::uint8_t> archive_bytes,
                                 const InstallOptions& options) {
  const Rename rename = options.rename ? options.rename : detail::plain_rename;
  std::error_code ec;
  const fs::path root = QUARNEL_TRY(detail::place_to_replace(options.root));
  remove_install_leftovers(root);

  const fs::path staging = QUARNEL_TRY(make_sibling(root, "new"));
  const fs::path fresh = staging / "files";
  auto discard_staging = [&] { remove_what_can_go(staging); };
  auto unpacked = [&]() -> Result<void> {
    const fs::path archive_path = staging / "release.zip";
    const std::string_view bytes(reinterpret_cast<const char*>(archive_bytes.data()), archive_bytes.size());
    if (auto written = write_file(archive_path, bytes, 0600); !written) {
      return fail(written.error().wrapped("Failed to store the update archive: "));
    }
    fs::create_directory(fresh, ec);
    if (ec) return fail(fs_error(ec, "Failed to store the update archive: "));
    QUARNEL_TRY(extract_zip_release(archive_path, fresh));
    if (options.required_file && !fs::exists(fs::symlink_status(fresh / *options.required_file, ec))) {
      return fail(fmt::format("Refusing the update archive: its folder has no {}", *options.required_file));
    }
    return {};
  }();
  if (!unpacked) {
    discard_staging();
    return unpacked;
  }

  auto aside = make_sibling(root, "old");
  if (!aside) {
    discard_staging();
    return fail(aside.error());
  }
  Swap swap(rename, root, fresh, *aside / kAsideFiles);
  if (auto swapped = swap.run(); !swapped) {
    Error error = swapped.error();
    if (swap.undo()) {
      remove_what_can_go(*aside);
    } else {
      // Never lose the previous launcher: what could not be put back stays.
      error.text += fmt::format("; the previous launcher's files are kept in {}",
                                text(*aside / kAsideFiles));
    }
    discard_staging();
    return fail(std::move(error));
  }

  // The previous files go now where Windows lets them; the running
  // executable stays until a later install or start removes the folder.
  (void)write_file(*aside / kFinished, {}, 0600);
  remove_install_leftovers(root);
  discard_staging();
  // Lets desktops and file browsers notice the change; the outcome does not matter.
  fs::last_write_time(root, fs::file_time_type::clock::now(), ec);
  return {};
}

}  // namespace quarnel::updater
