#include "updater/release.hpp"

#include <fmt/core.h>

#include "sys/json.hpp"
#include "updater/rfc3339.hpp"

namespace quarnel::updater {

namespace {

// A member that may be absent or null; present members must be strings.
Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return fail(fmt::format("invalid type for `{}`: {}, expected a string", key,
                            describe_json_value(*it)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

bool is_absolute_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0 || colon + 3 >= url.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

Result<PlatformEntry> platform_entry(const std::string& key, const Json& value) {
  auto where = [&](std::string text) {
    return fail(fmt::format("invalid value for `platforms`: `{}`: {}", key, text));
  };
  if (!value.is_object()) {
    return where(fmt::format("invalid type: {}, expected a platform entry",
                             describe_json_value(value)));
  }
  PlatformEntry entry;
  for (auto [field, out] : {std::pair{"url", &entry.url}, std::pair{"signature", &entry.signature}}) {
    auto text = optional_string(value, field);
    if (!text) return where(text.error().text);
    if (!*text) return where(fmt::format("missing field `{}`", field));
    *out = std::move(**text);
  }
  if (!is_absolute_url(entry.url)) {
    return where(fmt::format("invalid value for `url`: not an absolute address: {}", entry.url));
  }
  return entry;
}

}  // namespace

Result<Release> parse_release(const Json& body) {
  if (!body.is_object()) {
    return fail(fmt::format("invalid type: {}, expected a release manifest object",
                            describe_json_value(body)));
  }
  Release release;
  auto version = QUARNEL_TRY(optional_string(body, "version"));
  if (!version) return fail("missing field `version`");
  auto parsed = QUARNEL_TRY(parse_version(*version));
  release.version = std::move(parsed);

  auto notes = QUARNEL_TRY(optional_string(body, "notes"));
  release.notes = std::move(notes);

  auto date = QUARNEL_TRY(optional_string(body, "pub_date"));
  if (date && !is_rfc3339(*date)) {
    return fail(fmt::format("invalid value for `pub_date`: {}", *date));
  }
  release.pub_date = std::move(date);

  auto platforms = body.find("platforms");
  if (platforms != body.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return fail(fmt::format("invalid type for `platforms`: {}, expected an object",
                              describe_json_value(*platforms)));
    }
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, value] : platforms->items()) {
      auto entry = QUARNEL_TRY(platform_entry(key, value));
      entries.emplace(key, std::move(entry));
    }
    release.platforms = std::move(entries);
    return release;
  }

  auto url = QUARNEL_TRY(optional_string(body, "url"));
  if (!url) return fail("the `url` field was not set on the updater response");
  auto signature = QUARNEL_TRY(optional_string(body, "signature"));
  if (!signature) return fail("the `signature` field was not set on the updater response");
  if (!is_absolute_url(*url)) {
    return fail(fmt::format("invalid value for `url`: not an absolute address: {}", *url));
  }
  release.single = PlatformEntry{std::move(*url), std::move(*signature)};
  return release;
}

Result<PlatformEntry> find_platform(const Release& release, const Target& target) {
  if (!release.platforms) return release.single;
  auto keys = platform_keys(target);
  for (const auto& key : keys) {
    if (auto it = release.platforms->find(key); it != release.platforms->end()) return it->second;
  }
  std::string list;
  for (const auto& key : keys) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", key);
  return fail(fmt::format(
      "None of the fallback platforms `[{}]` were found in the response `platforms` object", list));
}

}  // namespace quarnel::updater
