#pragma once
// Installing a verified release archive over the running launcher.
//
// Linux and macOS: the archive is a gzip-compressed tar with one top-level
// folder; that folder's contents become the new installation. It is unpacked
// beside the installation, the installation is moved aside, the new folder
// moved into its place and only then the old one deleted; if the new folder
// cannot be moved in, the old one is moved back.
//
// Windows: the archive is a ZIP with one top-level folder. A running .exe
// (and its loaded DLLs) can be renamed but neither deleted nor overwritten,
// and a folder holding it cannot be renamed at all, so the swap goes file by
// file: unpack beside the installation, move every current file aside,
// move every new file in; a failure on the way moves everything back. What
// was moved aside is deleted at once where Windows allows it, the rest (the
// running executable) by the next install (remove_install_leftovers, which
// the start-up may call too).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "platform/config.hpp"
#include "sys/result.hpp"

namespace quarnel::updater {

namespace fs = std::filesystem;

// macOS: when the executable's directory lies in "Contents/MacOS", the ".app"
// bundle two levels above it; otherwise that directory itself. Missing
// parents give "Failed to determine updater package extract path.".
[[nodiscard]] Result<fs::path> macos_bundle_path(const fs::path& executable_dir);

// The place a release replaces for the running executable: the bundle on
// macOS, the executable's directory elsewhere.
[[nodiscard]] Result<fs::path> install_root(config::Platform platform, const fs::path& executable);

// The running executable's path, read once at the first call (after an
// install the old path no longer names the running file).
[[nodiscard]] Result<fs::path> running_executable();

// The tar.gz form (not built for Windows). Unpacks the archive into `into`
// (an existing empty directory) with each entry's top-level folder removed.
// Refuses entries that would land outside `into`, more than one top-level
// folder, files beside the folder, special files, and an archive without
// files.
[[nodiscard]] Result<void> extract_release(std::span<const std::uint8_t> archive, const fs::path& into);

struct InstallOptions {
  fs::path root;  // the installation directory to replace
  // A file the new folder must hold (the executable restarted afterwards).
  std::optional<std::string> required_file;
  // How directories (tar.gz) or files (ZIP) are moved; replaceable so tests
  // can make a move fail.
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
};

// Install options for the running executable: its install root (platform
// rule) with the executable required in the new folder.
[[nodiscard]] Result<InstallOptions> running_install_options(config::Platform platform);

// The tar.gz form (not built for Windows).
[[nodiscard]] Result<void> install_archive(std::span<const std::uint8_t> archive, const InstallOptions& options);

// The ZIP form, Windows' (built everywhere, so its rules are checked on every
// system). Besides what the tar.gz form refuses it refuses links and names
// Windows cannot hold as they are (sync/name_rules). The new files take the
// Unix permissions the archive records, where it records any.
[[nodiscard]] Result<void> install_zip_archive(std::span<const std::uint8_t> archive,
                                               const InstallOptions& options);

// Deletes what finished ZIP-form installs left beside `root`: the previous
// files, kept while the old launcher was still running from them. A folder
// of an install that did not finish is kept, as it may hold the only copy of
// the previous launcher's files. Failures are ignored.
void remove_install_leftovers(const fs::path& root);

// The platform's form: ZIP for Windows, tar.gz otherwise.
[[nodiscard]] Result<void> install_release(config::Platform platform,
                                           std::span<const std::uint8_t> archive,
                                           const InstallOptions& options);

}  // namespace quarnel::updater
