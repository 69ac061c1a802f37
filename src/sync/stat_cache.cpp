#include "sync/stat_cache.hpp"

#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>
#include <mutex>
#include <utility>

namespace quarnel {

namespace {

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::mutex g_clock_mutex;
std::function<std::int64_t()> g_clock;

}  // namespace

void set_clock_for_tests(std::function<std::int64_t()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

FileStat file_stat(const struct stat& st) {
  return FileStat{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim),
                  static_cast<std::uint32_t>(st.st_mode)};
}

std::int64_t now_ns() {
  {
    std::lock_guard lock(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

bool StatCache::trusts(const KnownFile& known) const {
  const std::int64_t settled = taken_at_ns - kTimestampSlackNs;
  return known.stat.mtime_ns < settled && known.stat.ctime_ns < settled;
}

const std::string* StatCache::trusted_hash(const std::string& key, const FileStat& now) const {
  auto it = files.find(key);
  if (it == files.end() || it->second.stat != now || !trusts(it->second)) return nullptr;
  return &it->second.hash;
}

std::string install_key(const fs::path& install_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(install_dir, ec);
  if (ec) absolute = install_dir;
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

const StatCache* usable_cache(const std::optional<StatCache>& cache, const fs::path& install_dir,
                              std::optional<std::uint32_t> version) {
  if (!cache || cache->files.empty()) return nullptr;
  if (cache->installation != install_key(install_dir)) return nullptr;
  if (version && cache->version != *version) return nullptr;
  return &*cache;
}

StatCache cache_from(const fs::path& install_dir, std::uint32_t version,
                     const FileMap& manifest_files, const FileMap& local,
                     const StatSnapshot& snapshot) {
  StatCache cache;
  cache.installation = install_key(install_dir);
  cache.version = version;
  cache.taken_at_ns = snapshot.taken_at_ns;
  cache.files.reserve(snapshot.files.size());
  for (const auto& [path, stat] : snapshot.files) {
    auto wanted = manifest_files.find(path);
    auto found = local.find(path);
    if (wanted == manifest_files.end() || found == local.end()) continue;
    if (found->second.hash != wanted->second.hash) continue;
    cache.files.emplace(path, KnownFile{stat, found->second.hash});
  }
  return cache;
}

bool cache_unchanged(const std::optional<StatCache>& previous, const StatCache& next) {
  if (!previous || previous->installation != next.installation ||
      previous->version != next.version || previous->files.size() != next.files.size()) {
    return false;
  }
  for (const auto& [path, known] : next.files) {
    auto it = previous->files.find(path);
    if (it == previous->files.end() || !(it->second == known) || !previous->trusts(it->second)) {
      return false;
    }
  }
  return true;
}

void append_cache_files(std::string& text, const StatCache& cache) {
  text.reserve(text.size() + cache.files.size() * 160);
  text += R"(,"files":[)";
  // Sorted by path: files of one directory follow each other, which is the
  // order the quick start check looks them up in.
  std::vector<const std::pair<const std::string, KnownFile>*> sorted;
  sorted.reserve(cache.files.size());
  for (const auto& entry : cache.files) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  bool first = true;
  for (const auto* entry : sorted) {
    const std::string& path = entry->first;
    const KnownFile& known = entry->second;
    const FileStat& s = known.stat;
    if (!first) text += ',';
    first = false;
    text += '[';
    text += Json(path).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += ',';
    text += Json(known.hash).dump(-1, ' ', false, Json::error_handler_t::replace);
    fmt::format_to(std::back_inserter(text), ",{},{},{},{},{},{}]", s.size, s.mtime_ns, s.ctime_ns,
                   s.device, s.inode, s.mode);
  }
  text += ']';
}

}  // namespace quarnel
