#pragma once
// What a player's launcher would meet on a content bucket: the manifest as
// it fetches it, the archive at the address it builds from it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::publish {

enum class Level { ok, warning, error };

struct CheckLine {
  Level level = Level::ok;
  std::string text;
};

// `base` is the platform's base address, used as the launcher uses it.
std::vector<CheckLine> check_bucket(std::string_view base);

// The origin the window's page runs at, which a news feed's CORS answer
// must admit.
inline constexpr std::string_view kPageOrigin = "app://localhost";

// Fetches "{api_url}/launcher/news.php" as the window does (with its
// Origin) and says whether the window may read it and it is a JSON array.
std::vector<CheckLine> check_news_feed(std::string_view api_url);

// "ok: ...", "warning: ..." or "error: ...".
std::string format_line(const CheckLine& line);

// True when no line is an error: nothing would break a player.
bool bucket_usable(const std::vector<CheckLine>& lines);

struct DeepOptions {
  // Told how much of the archive has arrived; nothing when not set.
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
  // Where the archive and its extraction are kept while checked (removed
  // afterwards); the system's temporary folder when empty.
  std::filesystem::path work_dir;
  // Paths the launcher starts (the configuration's client table): when the
  // manifest lists one, it must install as an executable file.
  std::vector<std::string> executables;
};

// Downloads the archive once, as a player's launcher would, and checks it
// against the manifest: its size and MD5; every listed file present after
// the launcher's own extraction with its listed MD5 and as a regular file;
// no entry that the launcher would skip or remove (unsafe name, link out of
// the installation). One error line per problem, naming the file; an ok line
// when there is none. Memory stays bounded: the archive is streamed to disk.
std::vector<CheckLine> check_archive_deep(std::string_view base, const DeepOptions& options = {});

// The judgement on the manifest's Cache-Control (or its absence).
CheckLine check_manifest_caching(const std::optional<std::string>& cache_control, bool has_expires);

}  // namespace quarnel::publish
