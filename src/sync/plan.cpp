#include "sync/plan.hpp"

#include <algorithm>
#include <unordered_set>

#include "extract_paths.hpp"
#include "sync/chunks.hpp"
#include "zip/zip.hpp"

namespace quarnel {

namespace {

// The fixed end record: no archive is smaller.
constexpr std::uint64_t kEndRecordSize = 22;

// Some listed file is current, or a large one is there in another version
// that a chunk index may let the update rebuild from: only then can a part
// of the archive be worth less than the whole.
bool holds_part(const Manifest& manifest, const FileMap& local) {
  for (const auto& [path, entry] : manifest.files) {
    auto it = local.find(path);
    if (it == local.end()) continue;
    if (it->second.hash == entry.hash) return true;
    if (manifest.chunk_index && entry.size > chunks::kWorthChunking) return true;
  }
  return false;
}

// Adds every directory above `key` ("a/b/c" gives "a" and "a/b").
void add_parents(std::string_view key, std::unordered_set<std::string>& dirs) {
  for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    dirs.emplace(key.substr(0, slash));
  }
}

// The whole archive; from the held prefix when the server named the version
// it came from (a resumed answer is checked against that validator).
Plan whole(const PlanInput& in, Plan::Why why) {
  Plan plan;
  plan.why = why;
  const std::uint64_t prefix = in.validator.empty() ? 0 : in.held.prefix();
  if (prefix > 0) {
    plan.kind = Plan::Kind::Resume;
    plan.resume_at = prefix;
  }
  return plan;
}

std::uint64_t union_size(ByteRange a, ByteRange b) {
  RangeSet both;
  both.add(a);
  both.add(b);
  return both.total();
}

}  // namespace

bool needs_update(const FileMap& manifest_files, const FileMap& local) {
  for (const auto& [path, entry] : manifest_files) {
    auto it = local.find(path);
    if (it == local.end() || it->second.hash != entry.hash) return true;
  }
  return false;
}

Plan plan_update(const PlanInput& in) {
  if (!needs_update(in.manifest.files, in.local)) return Plan{.kind = Plan::Kind::UpToDate};
  const std::uint64_t size = in.manifest.archive.size;
  if (in.whole_archive_only) return whole(in, Plan::Why::Asked);
  if (!holds_part(in.manifest, in.local)) return whole(in, Plan::Why::NothingCurrent);
  if (size < kEndRecordSize) return whole(in, Plan::Why::TooSmall);
  if (!in.directory) {
    return Plan{.kind = Plan::Kind::ReadDirectory,
                .tail = ByteRange{size - std::min(size, zip::kEndRecordsMaxSize), size}};
  }

  const auto& entries = in.directory->entries;
  Plan plan{.kind = Plan::Kind::Ranged};
  plan.entries.assign(entries.size(), false);
  // Directories the files and links imply: their entries need not travel.
  std::unordered_set<std::string> implied;
  for (const auto& [path, entry] : in.manifest.files) add_parents(path, implied);
  std::vector<std::pair<std::size_t, std::string>> directories;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto comps = extract::safe_components(e.name);
    if (!comps || comps->empty()) continue;  // never written
    std::string key = extract::join(*comps, comps->size());
    if (e.is_directory) {
      directories.emplace_back(i, std::move(key));
      continue;
    }
    auto m = in.manifest.files.find(key);
    auto l = in.local.find(key);
    // The inventory does not see links, so every link entry travels.
    if (!e.is_link && m != in.manifest.files.end() && l != in.local.end() && l->second.hash == m->second.hash) {
      continue;
    }
    plan.entries[i] = true;
    ++plan.files;
    if (e.is_link) add_parents(key, implied);
    if (m != in.manifest.files.end()) {
      const std::uint64_t now = l != in.local.end() ? l->second.size : 0;
      if (m->second.size > now) plan.growth += m->second.size - now;
      plan.writes.insert(std::move(key));
    }
  }
  for (const auto& [i, key] : directories) {
    if (!implied.contains(key)) plan.entries[i] = true;
  }
  for (const auto& [path, entry] : in.manifest.files) {
    auto l = in.local.find(path);
    const bool current = l != in.local.end() && l->second.hash == entry.hash;
    if (!current && !plan.writes.contains(path)) return whole(in, Plan::Why::NotInArchive);
  }

  // Chunks stand for their entry only when they lie inside it.
  std::vector<const ChunkedEntry*> by_entry(entries.size(), nullptr);
  if (in.chunked && !in.chunks_failed) {
    for (const auto& c : *in.chunked) {
      if (c.entry >= entries.size() || !plan.entries[c.entry] || entries[c.entry].is_link) continue;
      const ByteRange extent = entries[c.entry].extent;
      bool inside = std::all_of(c.fetch.begin(), c.fetch.end(), [&](const ByteRange& r) {
        return r.start >= extent.start && r.end <= extent.end && r.start < r.end;
      });
      if (inside) by_entry[c.entry] = &c;
    }
  }
  std::vector<ByteRange> wanted;
  std::vector<ByteRange> chunk_ranges;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!plan.entries[i]) continue;
    if (by_entry[i]) {
      plan.entries[i] = false;
      plan.chunked.push_back(i);
      chunk_ranges.insert(chunk_ranges.end(), by_entry[i]->fetch.begin(), by_entry[i]->fetch.end());
    } else {
      wanted.push_back(entries[i].extent);
    }
  }
  std::sort(wanted.begin(), wanted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const auto& r : wanted) {
    if (!merged.empty() && r.start <= merged.back().end + kCoalesceGap) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  // Chunk ranges merge only where they touch: a chunk between two fetched
  // ones is already held locally. The union keeps one request per byte.
  merged.insert(merged.end(), chunk_ranges.begin(), chunk_ranges.end());
  merged = RangeSet::of(std::move(merged)).ranges();
  std::uint64_t fetch_bytes = 0;
  for (const auto& r : merged) {
    for (const auto& gap : in.held.missing(r)) {
      plan.fetch.push_back(gap);
      fetch_bytes += gap.size();
    }
  }
  // Reading the directory is part of what the update costs.
  plan.cost = fetch_bytes + union_size(in.directory->tail, in.directory->directory) +
              (plan.chunked.empty() ? 0 : in.chunk_index_size);
  if (plan.cost > size / 2) return whole(in, Plan::Why::TooMuch);
  if (plan.fetch.size() > kMaxRangeRequests) return whole(in, Plan::Why::TooManyRequests);
  return plan;
}

}  // namespace quarnel
