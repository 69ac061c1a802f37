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

#include "tools/quarnelctl/cli.hpp"
#include "tools/quarnelctl/subcommands.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

namespace quarnel::ctl {

namespace {

constexpr const char* kVerifyHelp =
    "Checks FILE against a minisign signature and public key, both given as the Base64 text of the .minisig "
    "and .pub files (the forms the release manifest and the build use). Prints \"Signature verified\" and "
    "exits 0, or prints the refusal and exits 1.";
constexpr const char* kCheckHelp =
    "Asks the release server for a newer launcher. Prints the update handle as JSON, or \"No update "
    "available\". Exits 1 with the error on failure.";
constexpr const char* kInstallHelp =
    "Checks, downloads with a progress bar, verifies the signature and installs the release over DIR "
    "(default: the folder holding quarnelctl, which the release must then contain). Prints \"Installed "
    "VERSION into DIR\", or \"No update available\".";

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

// The options check and install share; their defaults are the build's
// settings.
void add_server_options(CLI::App& app, Options& o) {
  app.add_option_function<std::string>(
      "--endpoint", [&o](const std::string& v) { o.settings.endpoints = {v}; },
      "release manifest address template (https only)");
  app.add_option("--pubkey", o.settings.pubkey, "minisign public key, Base64 of the .pub file");
  app.add_option("--current-version", o.settings.current_version, "the version to compare releases with");
}

void log_line(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

int verify(const std::string& file, const std::string& signature, const std::string& pubkey) {
  std::ifstream in{file, std::ios::binary};
  if (!in) return refuse(fmt::format("Could not read {}", file));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (auto ok = updater::verify_signature(bytes, signature, pubkey); !ok) return refuse(ok.error().text);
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
  CLI::App app{"The launcher's self-update without the window.", "quarnelctl update"};
  style(app);
  app.require_subcommand(1);
  Options o;
  std::string file, signature, pubkey;
  CLI::App* verify_cmd = app.add_subcommand("verify", kVerifyHelp);
  verify_cmd->add_option("FILE", file, "the signed file")->required();
  verify_cmd->add_option("SIGNATURE_B64", signature, "Base64 of the .minisig file")->required();
  verify_cmd->add_option("PUBLIC_KEY_B64", pubkey, "Base64 of the .pub file")->required();
  CLI::App* check_cmd = app.add_subcommand("check", kCheckHelp);
  add_server_options(*check_cmd, o);
  CLI::App* install_cmd = app.add_subcommand("install", kInstallHelp);
  add_server_options(*install_cmd, o);
  install_cmd->add_option("--install-dir", o.install_dir, "the installation directory to replace");
  if (auto stop = parse(app, args)) return *stop;
  if (verify_cmd->parsed()) return verify(file, signature, pubkey);
  return check_cmd->parsed() ? check(o) : install(o);
}

}  // namespace quarnel::ctl
