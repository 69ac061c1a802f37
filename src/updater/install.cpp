#include "updater/install.hpp"

namespace quarnel::updater {

Result<fs::path> macos_bundle_path(const fs::path& executable_dir) {
  if (executable_dir.string().find("Contents/MacOS") == std::string::npos) return executable_dir;
  fs::path contents = executable_dir.parent_path();
  fs::path bundle = contents.parent_path();
  if (contents.empty() || contents == executable_dir || bundle.empty() || bundle == contents) {
    return fail("Failed to determine updater package extract path.");
  }
  return bundle;
}

Result<fs::path> install_root(config::Platform platform, const fs::path& executable) {
  fs::path dir = executable.parent_path();
  if (dir.empty()) return fail("Failed to determine updater package extract path.");
  if (platform == config::Platform::Macos) return macos_bundle_path(dir);
  return dir;
}

Result<InstallOptions> running_install_options(config::Platform platform) {
  auto exe = QUARNEL_TRY(running_executable());
  auto root = QUARNEL_TRY(install_root(platform, exe));
  InstallOptions options;
  options.root = root;
  // The restart runs this same path, so the new folder must provide it.
  const auto relative = fs::relative(exe, root).generic_u8string();
  options.required_file = std::string(relative.begin(), relative.end());
  return options;
}

Result<void> install_release(config::Platform platform, std::span<const std::uint8_t> archive,
                             const InstallOptions& options) {
  if (platform == config::Platform::Windows) return install_zip_archive(archive, options);
#ifdef _WIN32
  return fail("This build installs ZIP releases only");
#else
  return install_archive(archive, options);
#endif
}

}  // namespace quarnel::updater
