// The install stage: extraction, then the verification of every listed file.
#include "sync/install.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sys/io.hpp"
#include "sys/runtime.hpp"

namespace quarnel {

namespace {

// Answers whether every directory above a listed path is a real directory
// below `root`, never a link to one: a lookup through a link would find
// files that the inventory, which never follows links, does not see.
class RealDirectories {
 public:
  explicit RealDirectories(int root) : root_(root) {}
  bool above(std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      std::string dir(path.substr(0, slash));
      auto [it, fresh] = known_.try_emplace(dir, false);
      if (fresh) {
        auto st = sys::stat_at(root_, dir.c_str(), AT_SYMLINK_NOFOLLOW);
        it->second = st && S_ISDIR(st->st_mode);
      }
      if (!it->second) return false;
    }
    return true;
  }

 private:
  int root_;
  std::unordered_map<std::string, bool> known_;
};

// The stat of each path, taken without following a link at any level, or
// none. The lookups are spread over a few threads, as the settled check's
// are: each waits on the kernel's path lookup, and a client of tens of
// thousands of files spends most of its verification there.
using Listed = std::vector<const FileMap::value_type*>;
std::vector<std::optional<sys::Stat>> stat_listed(int root, const Listed& listed) {
  const std::size_t count = listed.size();
  std::vector<std::optional<sys::Stat>> stats(count);
  runtime::run_sliced(count, runtime::kLookupsPerThread, [&](std::size_t from, std::size_t to) {
    RealDirectories dirs(root);
    for (std::size_t i = from; i < to; ++i) {
      const std::string& path = listed[i]->first;
      if (!dirs.above(path)) continue;
      if (auto st = sys::stat_at(root, path.c_str(), AT_SYMLINK_NOFOLLOW)) stats[i] = *st;
    }
  });
  return stats;
}

// Every listed file after an extraction: what was written keeps the digest
// of the bytes written while its stats are those it had when complete, what
// was not keeps its digest from `before` while its stat holds; anything
// else is read.
Result<Inventory> verify_entries(const fs::path& install_dir, const FileMap& files, const Inventory& before,
                                 const std::unordered_set<std::string>& planned, const WrittenFiles& written) {
  Inventory after;
  after.stats.taken_at_ns = now_ns();  // before the first stat below
  std::vector<std::string> problems;
  auto root = sys::open_fd(install_dir, O_RDONLY | O_DIRECTORY);
  if (!root) return fail(verification_summary({fmt::format("{}: {}", install_dir.string(), root.error().text)}));
  Listed listed;
  listed.reserve(files.size());
  for (const auto& entry : files) listed.push_back(&entry);
  const auto stats = stat_listed(root->get(), listed);
  after.files.reserve(files.size());
  after.stats.files.reserve(files.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& [path, expected] = *listed[i];
    const auto& st = stats[i];
    if (!st || !S_ISREG(st->st_mode)) {
      problems.push_back(fmt::format("{}: missing after extraction", path));
      continue;
    }
    const FileStat now = file_stat(*st);
    std::string hash;
    std::optional<FileStat> steady;
    auto wrote = written.find(path);
    const bool untouched = wrote == written.end() && !planned.contains(path);
    auto known = untouched ? before.files.find(path) : before.files.end();
    auto known_stat = known != before.files.end() ? before.stats.files.find(path) : before.stats.files.end();
    if (wrote != written.end() && wrote->second.stat == now) {
      hash = wrote->second.md5;
      steady = now;
    } else if (known_stat != before.stats.files.end() && known_stat->second == now) {
      hash = known->second.hash;
      steady = now;
    } else if (auto digest = digest_file(install_dir / path); digest) {
      hash = std::move(digest->hex);
      steady = digest->steady;
    } else {
      problems.push_back(fmt::format("{}: missing after extraction", path));
      continue;
    }
    if (hash != expected.hash) problems.push_back(fmt::format("{}: expected {}, got {}", path, expected.hash, hash));
    if (steady) after.stats.files.emplace(path, *steady);
    after.files.emplace(path, ManifestEntry{now.size, std::move(hash)});
  }
  if (!problems.empty()) return fail(verification_summary(problems), ErrorKind::InvalidInput);
  return after;
}

}  // namespace

std::vector<std::string> verify_installation(const fs::path& install_dir, const FileMap& files,
                                             Inventory* taken) {
  std::vector<std::string> problems;
  Inventory inventory = take_inventory(install_dir, {.keep_stats = taken != nullptr});
  const FileMap& local = inventory.files;
  for (const auto& [path, expected] : files) {
    auto it = local.find(path);
    if (it == local.end()) {
      problems.push_back(fmt::format("{}: missing after extraction", path));
    } else if (it->second.hash != expected.hash) {
      problems.push_back(fmt::format("{}: expected {}, got {}", path, expected.hash, it->second.hash));
    }
  }
  if (taken) *taken = std::move(inventory);
  return problems;
}

std::string verification_summary(const std::vector<std::string>& problems) {
  std::string quoted;
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) {
    if (i) quoted += "; ";
    quoted += problems[i];
  }
  return fmt::format("Post-extraction verification failed ({} files): {}", problems.size(), quoted);
}

Result<Inventory> install_from_archive(const fs::path& archive, const fs::path& install_dir, const FileMap& files,
                                       const Inventory& before, const Plan* ranged, const WrittenFiles* built) {
  WrittenFiles written;
  if (built) written = *built;
  if (auto extracted = extract_archive(archive, install_dir, ranged ? &ranged->entries : nullptr, &written);
      !extracted) {
    return fail(std::move(extracted.error()).wrapped("Extraction failed: "));
  }
  if (!ranged) {
    std::error_code ec;
    fs::remove(archive, ec);
  }
  static const std::unordered_set<std::string> kNone;
  return verify_entries(install_dir, files, before, ranged ? ranged->writes : kNone, written);
}

}  // namespace quarnel
