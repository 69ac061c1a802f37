#include "sync/stat_cache.hpp"

#include <time.h>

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

FileStat file_stat(const sys::Stat& st) {
  const sys::FileIdentity id = sys::identity_of(st);
  return FileStat{id.device, id.inode, static_cast<std::uint64_t>(st.st_size), id.mtime_ns, id.ctime_ns,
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
  // Forward slashes on Windows too: a backslash would be escaped in the
  // record, which the quick start check's scanner does not read.
  return normal_install_dir(ec ? install_dir : absolute).generic_string();
}

const StatCache* usable_cache(const std::optional<StatCache>& cache, const fs::path& install_dir) {
  if (!cache || cache->files.empty()) return nullptr;
  if (cache->installation != install_key(install_dir)) return nullptr;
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

}  // namespace quarnel
