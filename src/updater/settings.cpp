#include "updater/settings.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace quarnel::updater {

std::string_view os_name(Platform platform) {
  switch (platform) {
    case Platform::Macos: return "darwin";
    case Platform::Windows: return "windows";
    case Platform::Linux: break;
  }
  return "linux";
}

std::string_view bundle_type(Platform platform) {
  switch (platform) {
    case Platform::Macos: return "app";
    case Platform::Windows: return "zip";
    case Platform::Linux: break;
  }
  // The Linux launcher is a folder unpacked from a gzip-compressed tarball.
  return "tar.gz";
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Target target_for(Platform platform, std::string_view arch) {
  return Target{std::string(os_name(platform)), std::string(arch),
                std::string(bundle_type(platform))};
}

std::vector<std::string> platform_keys(const Target& target) {
  return {fmt::format("{}-{}-{}", target.os, target.arch, target.bundle),
          fmt::format("{}-{}", target.os, target.arch)};
}

Settings build_settings() {
  Settings s;
  if (!build_endpoint().empty()) s.endpoints.emplace_back(build_endpoint());
  s.pubkey = std::string(build_pubkey());
  s.current_version = std::string(build_version());
  s.target = target_for(config::kBuildPlatform);
  return s;
}

std::string encode_version(std::string_view version) {
  std::string out;
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f || c == '+') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string expand_endpoint(std::string_view templ, const Target& target,
                            std::string_view current_version) {
  const std::string version = encode_version(current_version);
  const std::pair<std::string_view, std::string_view> vars[] = {
      {"target", target.os},
      {"arch", target.arch},
      {"current_version", version},
      {"bundle_type", target.bundle},
  };
  std::string url(templ);
  for (const auto& [name, value] : vars) {
    replace_all(url, fmt::format("{{{{{}}}}}", name), value);
    // An address that went through a URL parser carries the braces encoded.
    replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  return url;
}

Result<void> require_https(std::string_view url) {
  auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https") {
    return fail("The configured updater endpoint must use a secure protocol like `https`.");
  }
  return {};
}

}  // namespace quarnel::updater
