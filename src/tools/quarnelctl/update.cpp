// quarnelctl update: the launcher's self-update without the window, for
// operators preparing a release and for tests. Results and refusals are the
// last line on standard output; log lines and the progress bar go to
// standard error.
#include <fmt/core.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/quarnelctl/subcommands.hpp"
#include "updater/minisign.hpp"
#include "updater/service.hpp"
#include "updater/updater.hpp"

namespace quarnel::ctl {

namespace {

constexpr std::string_view kHelp = R"(usage:
  quarnelctl update verify FILE SIGNATURE_B64 PUBLIC_KEY_B64
      Checks FILE against a minisign signature and public key, both given as
      the Base64 text of the .minisig and .pub files (the forms the release
      manifest and the build use). Prints "Signature verified" and exits 0,
      or prints the refusal and exits 1.
  quarnelctl update check [OPTIONS]
      Asks the release server for a newer launcher. Prints the update handle
      as JSON, or "No update available". Exits 1 with the error on failure.
  quarnelctl update install [OPTIONS] [--install-dir DIR]
      Checks, downloads with a progress bar, verifies the signature and
      installs the release over DIR (default: the folder holding quarnelctl,
      which the release must then contain). Prints "Installed VERSION into
      DIR", or "No update available".

options (defaults are the build's settings):
  --endpoint URL           release manifest address template (https only)
  --pubkey B64             minisign public key, Base64 of the .pub file
  --current-version V      the version to compare releases with
  --install-dir DIR        the installation directory to replace (install only)
)";

int usage_error(std::string_view text) {
  std::fprintf(stderr, "quarnelctl update: %.*s\n%.*s", static_cast<int>(text.size()), text.data(),
               static_cast<int>(kHelp.size()), kHelp.data());
  return 2;
}

void print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int refuse(std::string_view text) {
  print(text);
  return 1;
}

struct Options {
  updater::Settings settings = updater::build_settings();
  std::optional<std::string> install_dir;
};

// Parses "--name VALUE" and "--name=VALUE"; fails with the usage error.
Result<Options> parse_options(Args args, bool allow_install_dir) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string name(arg), value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      value = std::string(args[++i]);
    } else {
      return fail(fmt::format("{} needs a value", arg), ErrorKind::InvalidInput);
    }
    if (name == "--endpoint") {
      o.settings.endpoints = {value};
    } else if (name == "--pubkey") {
      o.settings.pubkey = value;
    } else if (name == "--current-version") {
      o.settings.current_version = value;
    } else if (name == "--install-dir" && allow_install_dir) {
      o.install_dir = value;
    } else {
      return fail(fmt::format("unknown option {}", name), ErrorKind::InvalidInput);
    }
  }
  return o;
}

void log_line(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

int verify(Args args) {
  if (args.size() != 3) return usage_error("verify takes FILE SIGNATURE_B64 PUBLIC_KEY_B64");
  std::ifstream in{std::string(args[0]), std::ios::binary};
  if (!in) return refuse(fmt::format("Could not read {}", args[0]));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (auto ok = updater::verify_signature(bytes, args[1], args[2]); !ok) return refuse(ok.error().text);
  print("Signature verified");
  return 0;
}

Json cli_handle(const updater::Update& update) {
  Json j = updater::handle_json(0, update);
  j.erase("rid");  // resource ids only mean something to the page
  return j;
}

int check(const Options& o) {
  auto found = updater::check(o.settings, log_line);
  if (!found) return refuse(found.error().text);
  if (!*found) {
    print("No update available");
    return 0;
  }
  print(cli_handle(**found).dump(-1, ' ', false, Json::error_handler_t::replace));
  return 0;
}

// Draws "[#####.....]  45%  1234567 / 2743210 bytes" in place.
struct ProgressBar {
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  int last_percent = -1;
  std::uint64_t last_drawn = 0;

  void operator()(const OrderedJson& message) {
    const std::string event = message.value("event", "");
    if (event == "Started") {
      const auto& length = message["data"]["contentLength"];
      if (length.is_number_unsigned() && length.get<std::uint64_t>() > 0) {
        total = length.get<std::uint64_t>();
      }
    } else if (event == "Progress") {
      received += message["data"]["chunkLength"].get<std::uint64_t>();
      draw(false);
    } else if (event == "Finished") {
      draw(true);
      std::fputc('\n', stderr);
    }
  }

  void draw(bool force) {
    if (total) {
      int percent = static_cast<int>(std::min<std::uint64_t>(100, received * 100 / *total));
      if (!force && percent == last_percent) return;
      last_percent = percent;
      const int width = 30, filled = percent * width / 100;
      std::fprintf(stderr, "\r[%s%s] %3d%%  %llu / %llu bytes", std::string(filled, '#').c_str(),
                   std::string(width - filled, '.').c_str(), percent,
                   static_cast<unsigned long long>(received),
                   static_cast<unsigned long long>(*total));
    } else {
      if (!force && received - last_drawn < 65536) return;
      last_drawn = received;
      std::fprintf(stderr, "\r%llu bytes", static_cast<unsigned long long>(received));
    }
    std::fflush(stderr);
  }
};

int install(const Options& o) {
  updater::InstallOptions target;
  if (o.install_dir) {
    target.root = *o.install_dir;
  } else {
    auto running = updater::running_install_options(config::kBuildPlatform);
    if (!running) return refuse(running.error().text);
    target = *running;
  }
  auto found = updater::check(o.settings, log_line);
  if (!found) return refuse(found.error().text);
  if (!*found) {
    print("No update available");
    return 0;
  }
  const auto& update = **found;
  std::fprintf(stderr, "Downloading %s from %s\n", update.version.c_str(), update.entry.url.c_str());
  ProgressBar bar;
  if (auto ok = updater::download_and_install(update, o.settings.pubkey, target, std::ref(bar));
      !ok) {
    return refuse(ok.error().text);
  }
  print(fmt::format("Installed {} into {}", update.version, target.root.string()));
  return 0;
}

}  // namespace

int update(Args args) {
  if (args.empty()) return usage_error("missing verify, check or install");
  std::string_view what = args[0];
  Args rest = args.subspan(1);
  if (what == "--help" || what == "-h" || what == "help") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  if (what == "verify") return verify(rest);
  if (what != "check" && what != "install") return usage_error(fmt::format("unknown action {}", what));
  auto options = parse_options(rest, what == "install");
  if (!options) return usage_error(options.error().text);
  return what == "check" ? check(*options) : install(*options);
}

}  // namespace quarnel::ctl
