#pragma once
// Installing a verified release archive over the running launcher.
//
// The archive is a gzip-compressed tar with one top-level folder; that
// folder's contents become the new installation. It is unpacked beside the
// installation, the installation is moved aside, the new folder moved into
// its place and only then the old one deleted; if the new folder cannot be
// moved in, the old one is moved back.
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

// Unpacks the archive into `into` (an existing empty directory) with each
// entry's top-level folder removed. Refuses entries that would land outside
// `into`, more than one top-level folder, files beside the folder, special
// files, and an archive without files.
[[nodiscard]] Result<void> extract_release(std::span<const std::uint8_t> archive, const fs::path& into);

struct InstallOptions {
  fs::path root;  // the installation directory to replace
  // A file the new folder must hold (the executable restarted afterwards).
  std::optional<std::string> required_file;
  // How directories are moved; replaceable so tests can make a move fail.
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
};

[[nodiscard]] Result<void> install_archive(std::span<const std::uint8_t> archive, const InstallOptions& options);

}  // namespace quarnel::updater
