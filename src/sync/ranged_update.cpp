/*
 * Updates an installation from parts of a ZIP archive, kept at their own offsets in a partial
 * file. Run::go() fetches the tail, finds the central directory through it and fetches that; only
 * then can the file be opened as an archive. make_plan() picks entries by comparing manifest and
 * local hashes and turns them into byte ranges. What partial_ already holds is left out both when
 * planning and when fetching. The result is installed at once, or staged while the client runs.
 */
#include "ranged_update.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "extract_paths.hpp"
#include "range_request.hpp"
#include "sync/install.hpp"
#include "sys/io.hpp"
#include "zip/zip.hpp"

namespace quarnel::ranged {

namespace {

std::uint32_t le32(const unsigned char* p) {
  // The top byte is made unsigned before its shift: promoted to int, a byte of 0x80 or more would
  // not fit after moving up 24 bits.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint64_t le64(const unsigned char* p) {
  return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Where the central directory is, as the end records say.
struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Reads the end records from the tail [tail_start, size) already in the
// file. Nothing when they are missing or do not fit the archive.
std::optional<Directory> find_directory(const fs::path& file, std::uint64_t tail_start, std::uint64_t size) {
  std::string tail(size - tail_start, '\0');
  auto fd = sys::open_fd(file, O_RDONLY);
  if (!fd || ::pread(fd->get(), tail.data(), tail.size(), static_cast<off_t>(tail_start)) !=
                 static_cast<ssize_t>(tail.size())) {
    return std::nullopt;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(tail.data());
  if (tail.size() < 22) return std::nullopt;
  // Searches backwards from the last place where 22 bytes fit; in a tail of 100 bytes that is 78.
  // The comment length at offset 20 must lead exactly to the end of the tail, so the signature
  // bytes alone are not enough.
  for (std::size_t pos = tail.size() - 22 + 1; pos-- > 0;) {
    if (le32(b + pos) != 0x06054b50 || pos + 22 + le16(b + pos + 20) != tail.size()) continue;
    const std::uint64_t eocd_at = tail_start + pos;
    Directory d{le32(b + pos + 16), le32(b + pos + 12)};
    // An all-ones field says that the real value is in the ZIP64 record. The entry count at offset
    // 10 is tested too, although only the directory's offset and size are used.
    if (d.offset == 0xffffffff || d.size == 0xffffffff || le16(b + pos + 10) == 0xffff) {
      // ZIP64: the locator right before, and the record it names inside the tail.
      if (pos < 20 || le32(b + pos - 20) != 0x07064b50) return std::nullopt;
      std::uint64_t record = le64(b + pos - 20 + 8);
      if (record < tail_start || record - tail_start + 56 > pos - 20) return std::nullopt;
      const auto* r = b + (record - tail_start);
      if (le32(r) != 0x06064b50) return std::nullopt;
      d = Directory{le64(r + 48), le64(r + 40)};
      // Subtracting after the first test cannot wrap, while a sum of two 64-bit values from the
      // file could.
      if (d.offset > record || d.size > record - d.offset) return std::nullopt;
      return d;
    }
    if (d.offset > eocd_at || d.size > eocd_at - d.offset) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

struct Plan {
  EntrySet chosen;
  std::size_t entries = 0;            // files and links chosen
  std::vector<ByteRange> fetch;       // not yet held, in offset order
  std::uint64_t bytes = 0;            // of `fetch`
  std::uint64_t space = 0;            // what the installation grows by, at most
};

// Nothing when the archive cannot give what the installation lacks.
std::optional<Plan> make_plan(const zip::Archive& archive, const Directory& dir, const DownloadRun& run,
                              const PartialArchive& partial) {
  const auto& entries = archive.entries();
  Plan plan;
  plan.chosen.assign(entries.size(), false);
  std::unordered_set<std::string> covered;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto comps = extract::safe_components(e.name);
    if (!comps) continue;  // never written
    if (e.is_directory) {
      plan.chosen[i] = true;
      continue;
    }
    if (comps->empty()) continue;
    auto key = extract::join(*comps, comps->size());
    // 0120000 is the symlink type in a Unix mode. Links are chosen even where a local file of that
    // path has the manifest's hash.
    bool link = e.unix_mode && (*e.unix_mode & 0170000) == 0120000;
    auto m = run.manifest.files.find(key);
    auto l = run.local.find(key);
    if (!link && m != run.manifest.files.end() && l != run.local.end() && l->second.hash == m->second.hash) continue;
    plan.chosen[i] = true;
    ++plan.entries;
    if (m != run.manifest.files.end()) {
      covered.insert(key);
      std::uint64_t now = l != run.local.end() ? l->second.size : 0;
      // Only growth counts: a file going from 100 to 150 bytes adds 50, one that shrinks adds
      // nothing.
      if (m->second.size > now) plan.space += m->second.size - now;
    }
  }
  // A file that is neither current nor covered by a chosen entry would still be missing or
  // outdated after the install, so there is no plan at all.
  for (const auto& [path, entry] : run.manifest.files) {
    auto l = run.local.find(path);
    bool current = l != run.local.end() && l->second.hash == entry.hash;
    if (!current && !covered.contains(path)) return std::nullopt;
  }

  // An entry's true extent runs to the next entry's start (or the central
  // directory's), covering extra fields and data descriptors.
  std::vector<std::uint64_t> starts;
  for (const auto& e : entries) {
    if (e.local_header_offset >= dir.offset) return std::nullopt;
    starts.push_back(e.local_header_offset);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<ByteRange> wanted;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!plan.chosen[i]) continue;
    std::uint64_t start = entries[i].local_header_offset;
    // The first start beyond this one ends the entry. With starts 0 and 500 and the directory at
    // 900, the extents are [0, 500) and [500, 900).
    auto next = std::upper_bound(starts.begin(), starts.end(), start);
    wanted.push_back({start, next == starts.end() ? dir.offset : *next});
  }
  std::sort(wanted.begin(), wanted.end(), [](auto& a, auto& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const auto& r : wanted) {
    // [0, 100) and [50000, 60000) become [0, 60000), since 50000 lies within 100 + 65536. This
    // needs the ranges sorted by start.
    if (!merged.empty() && r.start <= merged.back().end + kCoalesceGap) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  // Held bytes are taken out after merging, so a gap bridged above is fetched as well, unless it
  // is held.
  for (const auto& r : merged) {
    for (const auto& m : partial.held().missing(r)) {
      plan.fetch.push_back(m);
      plan.bytes += m.size();
    }
  }
  return plan;
}

// One attempt at an update. run_ and temp_dir_ are references, so the caller's objects must
// outlive it. progress_ stays empty until go() has a plan, because the total is not known before.
class Run {
 public:
  Run(const DownloadRun& run, const fs::path& temp_dir)
      : run_(run), temp_dir_(temp_dir), partial_(PartialArchive::open(temp_dir, run.manifest.archive)),
        url_(archive_url(run.base, run.manifest.archive)) {}

  Ended go();

 private:
  // Fetches what is not held of `range`; the failure, if any.
  std::optional<RangeFailure> fill(ByteRange range) {
    for (const auto& m : partial_.held().missing(range)) {
      if (auto f = fetch_range(*run_.client, url_, partial_, m, received_, progress_, run_.stop)) return f;
    }
    return std::nullopt;
  }
  // Held bytes are saved after any failure but a wrong range, and discarded if that save fails.
  // Cancellation keeps its own result; the other failures become Fallback.
  Ended fallback_after(RangeFailure failure) {
    if (failure == RangeFailure::WrongRange) {
      partial_.discard();  // bytes of another object
    } else if (partial_.held().total() > 0 && !partial_.save()) {
      partial_.discard();
    }
    return {failure == RangeFailure::Cancelled ? Ended::Cancelled : Ended::Fallback, {}};
  }
  Ended fallback() {
    if (partial_.held().total() > 0) (void)partial_.save();
    // An Ended without values is a Fallback, here and in go().
    return {};
  }

  const DownloadRun& run_;
  const fs::path& temp_dir_;
  PartialArchive partial_;
  std::string url_;
  std::uint64_t received_ = 0;
  Progress progress_;
};

Ended Run::go() {
  const std::uint64_t size = run_.manifest.archive.size;
  if (size < 22) return {};
  const std::uint64_t tail_start = size - std::min(size, kTailSize);
  if (auto f = fill({tail_start, size})) return fallback_after(*f);
  auto dir = find_directory(partial_.file(), tail_start, size);
  if (!dir) return fallback();
  // Where the tail already covers the directory, nothing is left to request.
  if (auto f = fill({dir->offset, dir->offset + dir->size})) return fallback_after(*f);

  auto fd = ::open(partial_.file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback();
  auto archive = zip::Archive::from_fd(fd);
  if (!archive) return fallback();
  auto plan = make_plan(*archive, *dir, run_, partial_);
  // For an archive of 100 MB, more than 50 MB still to fetch ends the attempt.
  if (!plan || plan->bytes > size / 2 || plan->fetch.size() > kMaxRequests) return fallback();
  // The file is sparse: only the fetched bytes take room.
  if (auto free = free_space(temp_dir_); free && *free < plan->bytes + plan->space) return fallback();

  const std::uint64_t before = received_;
  // Starting from received_ keeps total on the same scale as the running counter, while `before`
  // keeps earlier bytes out of the speed.
  const std::uint64_t total = received_ + plan->bytes;
  if (run_.note) {
    run_.note(fmt::format("ranged: {} entries, {} of {}", plan->entries, human_size(total), human_size(size)));
  }
  std::uint64_t last_reported = 0;
  const auto started = std::chrono::steady_clock::now();
  // The callback holds references to locals of go(), so it must not be called once go() has
  // returned.
  progress_ = [&](std::uint64_t received) {
    if (!should_report_progress(received, last_reported, total)) return;
    last_reported = received;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    double speed = elapsed.count() > 0 ? static_cast<double>(received - before) / elapsed.count() : 0.0;
    (void)emit(run_.app, kDownloadProgress, to_json(DownloadProgress{received, total, speed}));
  };
  for (const auto& range : plan->fetch) {
    if (auto f = fill(range)) return fallback_after(*f);
  }
  // total equals received_ here, which should_report_progress() lets through whatever the last
  // report was.
  if (plan->bytes == 0) progress_(received_);  // nothing to transfer: still one report at the end
  if (!partial_.save()) return fallback();

  // temp_dir_ stays in place on this path, since the staged update refers to it and to the partial
  // file.
  if (run_.client_running) {
    return {Ended::Staged, StagedUpdate{partial_.file(), run_.manifest, temp_dir_, plan->chosen}};
  }
  if (!install_entries(partial_.file(), run_.install_dir, run_.manifest.files, plan->chosen)) {
    // A bad entry (CRC, sizes) or a file that does not match the manifest:
    // the held bytes are not to be trusted again.
    partial_.discard();
    return {};
  }
  // The files are installed by now, so an error in removing the directory does not change the
  // result.
  std::error_code ec;
  fs::remove_all(temp_dir_, ec);
  return {Ended::Installed, {}};
}

}  // namespace

bool holds_part(const FileMap& manifest_files, const FileMap& local) {
  // One match is enough; an empty manifest or an empty installation gives false.
  for (const auto& [path, entry] : manifest_files) {
    auto it = local.find(path);
    if (it != local.end() && it->second.hash == entry.hash) return true;
  }
  return false;
}

Ended ranged_update(const DownloadRun& run, const fs::path& temp_dir) {
  // An early stop is answered before Run opens the partial archive or requests anything.
  if (run.stop.stop_requested()) return {Ended::Cancelled, {}};
  return Run(run, temp_dir).go();
}

}  // namespace quarnel::ranged
