#pragma once
// The self-update itself: asking the release server for a newer launcher,
// downloading its archive with progress, checking the signature and
// installing it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"
#include "updater/settings.hpp"

namespace quarnel::updater {

// A newer release found by a check.
struct Update {
  std::string current_version;
  std::string version;  // canonical, without a leading 'v'
  std::optional<std::string> date;
  std::optional<std::string> body;  // the release notes
  Json raw_json;                    // the manifest as the server sent it
  PlatformEntry entry;              // this platform's archive and signature
};

// Diagnostic lines such as "update endpoint did not respond with a successful
// status code"; the launcher drops them, quarnelctl prints them.
using Log = std::function<void(std::string_view line)>;

// Nothing when the server answers 204 or offers no greater version.
[[nodiscard]] Result<std::optional<Update>> check(const Settings& settings, const Log& log = {});

// Progress messages as the page receives them: {"event":"Started","data":
// {"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":N}},
// {"event":"Finished"}.
using ProgressSink = std::function<void(const OrderedJson& message)>;

// The handle as the page (and quarnelctl) receives it, under resource id `rid`.
Json handle_json(std::int64_t rid, const Update& update);

OrderedJson started_message(std::optional<std::uint64_t> content_length);
OrderedJson progress_message(std::uint64_t chunk_length);
OrderedJson finished_message();

// The archive's bytes. "Started" goes out with the first chunk, so an empty
// body sends only "Finished".
[[nodiscard]] Result<std::vector<std::uint8_t>> download(const Update& update, const ProgressSink& progress);

// Download, then the signature check against `pubkey_b64`.
[[nodiscard]] Result<std::vector<std::uint8_t>> download_verified(const Update& update,
                                                    std::string_view pubkey_b64,
                                                    const ProgressSink& progress);

// Download, signature check, install. Nothing is installed unless the
// signature holds.
[[nodiscard]] Result<void> download_and_install(const Update& update, std::string_view pubkey_b64,
                                  const InstallOptions& install, const ProgressSink& progress);

}  // namespace quarnel::updater
