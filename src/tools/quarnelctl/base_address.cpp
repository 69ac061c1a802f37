#include "tools/quarnelctl/base_address.hpp"

#include <cstdio>
#include <memory>

namespace quarnel::ctl {

std::string understood_base(const std::string& given) {
  constexpr std::string_view kManifest = "/manifest.json";
  std::string_view path = given;
  if (auto query = path.find_first_of("?#"); query != std::string_view::npos) path = path.substr(0, query);
  if (!path.ends_with(kManifest)) return given;
  std::string base(path.substr(0, path.size() - kManifest.size()));
  std::fprintf(stderr,
               "note: %s is the manifest's address; using its folder %s as the base address (the "
               "launcher's configuration must hold the folder, not the manifest)\n",
               given.c_str(), base.c_str());
  return base;
}

std::string failure_hint(const std::string& failure, const std::string& address) {
  if (failure.find("wrong version number") != std::string::npos && address.starts_with("https://")) {
    return "hint: " + address +
           " is an https:// address, but the server there answers plain HTTP; use http:// or the server's TLS port";
  }
  return {};
}

std::function<void(std::uint64_t, std::uint64_t)> terminal_progress() {
  auto last_percent = std::make_shared<int>(-1);
  return [last_percent](std::uint64_t received, std::uint64_t total) {
    int percent = total == 0 ? 100 : static_cast<int>(received * 100 / total);
    if (percent == *last_percent) return;
    *last_percent = percent;
    std::fprintf(stderr, "\rdownloading the archive: %3d%% (%llu of %llu bytes)", percent,
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
    if (received >= total) std::fputc('\n', stderr);
    std::fflush(stderr);
  };
}

}  // namespace quarnel::ctl
