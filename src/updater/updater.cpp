#include "updater/updater.hpp"

#include <fmt/core.h>

#include "updater/http.hpp"
#include "updater/minisign.hpp"

namespace quarnel::updater {

namespace {

void say(const Log& log, std::string_view line) {
  if (log) log(line);
}

}  // namespace

Result<std::optional<Update>> check(const Settings& settings, const Log& log) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  auto current = QUARNEL_TRY(parse_version(settings.current_version));

  std::optional<Release> release;
  Json raw;
  for (const auto& templ : settings.endpoints) {
    QUARNEL_TRY(require_https(templ));
    const std::string url = expand_endpoint(templ, settings.target, settings.current_version);
    auto response = QUARNEL_TRY(http_get(Request{url, "application/json", {}}));
    if (response.status == 204) return std::optional<Update>{};
    if (response.status < 200 || response.status > 299) {
      say(log, "update endpoint did not respond with a successful status code");
      continue;
    }
    Json body;
    try {
      body = Json::parse(response.body);
    } catch (const nlohmann::json::exception& e) {
      return fail(fmt::format("error decoding response body: {}", e.what()));
    }
    auto parsed = parse_release(body);
    if (!parsed) {
      say(log, fmt::format("failed to deserialize update response: {}", parsed.error()));
      continue;
    }
    release = std::move(*parsed);
    raw = std::move(body);
    break;
  }
  if (!release) return fail("Could not fetch a valid release JSON from the remote");

  if (compare(release->version, current) != std::strong_ordering::greater) {
    return std::optional<Update>{};
  }
  auto entry = QUARNEL_TRY(find_platform(*release, settings.target));
  return std::optional<Update>(Update{settings.current_version, to_string(release->version),
                                      release->pub_date, release->notes, std::move(raw),
                                      std::move(entry)});
}

Json handle_json(std::int64_t rid, const Update& update) {
  Json j = Json::object();
  j["rid"] = rid;
  j["currentVersion"] = update.current_version;
  j["version"] = update.version;
  j["date"] = update.date ? Json(*update.date) : Json(nullptr);
  j["body"] = update.body ? Json(*update.body) : Json(nullptr);
  j["rawJson"] = update.raw_json;
  return j;
}

OrderedJson started_message(std::optional<std::uint64_t> content_length) {
  OrderedJson data = OrderedJson::object();
  data["contentLength"] = content_length ? OrderedJson(*content_length) : OrderedJson(nullptr);
  return OrderedJson{{"event", "Started"}, {"data", std::move(data)}};
}

OrderedJson progress_message(std::uint64_t chunk_length) {
  return OrderedJson{{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

OrderedJson finished_message() { return OrderedJson{{"event", "Finished"}}; }

Result<std::vector<std::uint8_t>> download(const Update& update, const ProgressSink& progress) {
  std::vector<std::uint8_t> bytes;
  bool started = false;
  auto send = [&](const OrderedJson& message) {
    if (progress) progress(message);
  };
  Request request{update.entry.url, "application/octet-stream",
                  [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> length) {
                    if (!started) {
                      started = true;
                      send(started_message(length));
                    }
                    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                    send(progress_message(chunk.size()));
                  }};
  auto response = QUARNEL_TRY(http_get(request));
  if (response.status < 200 || response.status > 299) {
    return fail(fmt::format("Download request failed with status: {}", response.status));
  }
  send(finished_message());
  return bytes;
}

Result<std::vector<std::uint8_t>> download_verified(const Update& update,
                                                    std::string_view pubkey_b64,
                                                    const ProgressSink& progress) {
  auto bytes = download(update, progress);
  if (!bytes) return bytes;
  QUARNEL_TRY(verify_signature(*bytes, update.entry.signature, pubkey_b64));
  return bytes;
}

Result<void> download_and_install(const Update& update, std::string_view pubkey_b64,
                                  const InstallOptions& install, const ProgressSink& progress) {
  auto bytes = QUARNEL_TRY(download_verified(update, pubkey_b64, progress));
  return install_release(config::kBuildPlatform, bytes, install);
}

}  // namespace quarnel::updater
