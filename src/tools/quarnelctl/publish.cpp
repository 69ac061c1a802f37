// quarnelctl publish CLIENT_DIR OUT_DIR [--method deflate|store|zstd]
//   [--archive-name NAME] [--version N]
// Writes the archive (default name client.zip, Deflate) and manifest.json for
// a release; refuses a tree the launcher could not install faithfully, one
// line per problem on standard error, exit 1. Without --version the release
// number is 1, or that of OUT_DIR's previous manifest when the archive is
// byte for byte the same, or that number plus one when it changed.
#include <fmt/core.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "publish/publish.hpp"
#include "tools/quarnelctl/subcommands.hpp"

namespace quarnel::ctl {

namespace {

constexpr const char* kUsage =
    "usage: quarnelctl publish CLIENT_DIR OUT_DIR [--method deflate|store|zstd] "
    "[--archive-name NAME] [--version N]\n";

int usage_error(const std::string& why) {
  std::fputs(kUsage, stderr);
  std::fprintf(stderr, "quarnelctl publish: %s\n", why.c_str());
  return 2;
}

}  // namespace

int publish(Args args) {
  publish::PublishOptions options;
  std::vector<std::string_view> positional;
  std::string method_name = "deflate";
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--method" || a == "--archive-name" || a == "--version") {
      if (!has_value) return usage_error(fmt::format("{} needs a value", a));
      std::string_view value = args[++i];
      if (a == "--method") {
        auto method = publish::parse_method(value);
        if (!method) return usage_error(method.error().text);
        options.method = *method;
        method_name = value;
      } else if (a == "--archive-name") {
        options.archive_name = value;
      } else {
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size()) {
          return usage_error(fmt::format("--version needs a number from 0 to 4294967295, not `{}`", value));
        }
        options.version = n;
      }
    } else if (a.starts_with("--")) {
      return usage_error(fmt::format("unknown option {}", a));
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return usage_error("CLIENT_DIR and OUT_DIR are required");
  options.client_dir = std::string(positional[0]);
  options.out_dir = std::string(positional[1]);

  auto manifest = publish::publish_client(options);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().text.c_str());
    return 1;
  }
  std::uint64_t bytes = 0;
  for (const auto& [path, entry] : manifest->files) bytes += entry.size;
  fmt::print("published {} files ({} bytes), version {}\n", manifest->files.size(), bytes, manifest->version);
  fmt::print("archive: {} ({} bytes, {}, md5 {})\n", (options.out_dir / manifest->archive.name).string(),
             manifest->archive.size, method_name, manifest->archive.hash);
  fmt::print("manifest: {}\n", (options.out_dir / "manifest.json").string());
  return 0;
}

}  // namespace quarnel::ctl
