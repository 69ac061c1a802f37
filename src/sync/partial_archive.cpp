#include "sync/partial_archive.hpp"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "sys/io.hpp"
#include "sys/mapped_file.hpp"

namespace quarnel {

RangeSet RangeSet::of(std::vector<ByteRange> ranges) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.start >= r.end; });
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::size_t kept = 0;
  for (const ByteRange& r : ranges) {
    if (kept > 0 && r.start <= ranges[kept - 1].end) {
      ranges[kept - 1].end = std::max(ranges[kept - 1].end, r.end);
    } else {
      ranges[kept++] = r;
    }
  }
  ranges.resize(kept);
  RangeSet set;
  set.ranges_ = std::move(ranges);
  return set;
}

void RangeSet::add(ByteRange range) {
  if (range.start >= range.end) return;
  // [first, last) are the held ranges that overlap or touch `range`: all merge into one.
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), range.start,
                                [](const ByteRange& r, std::uint64_t at) { return r.end < at; });
  auto last = std::upper_bound(first, ranges_.end(), range.end,
                               [](std::uint64_t at, const ByteRange& r) { return at < r.start; });
  if (first == last) {
    ranges_.insert(first, range);
    return;
  }
  first->start = std::min(first->start, range.start);
  first->end = std::max(std::prev(last)->end, range.end);
  ranges_.erase(std::next(first), last);
}

void RangeSet::remove(ByteRange range) {
  if (range.start >= range.end) return;
  std::vector<ByteRange> kept;
  kept.reserve(ranges_.size() + 1);
  for (const auto& r : ranges_) {
    if (r.end <= range.start || r.start >= range.end) {
      kept.push_back(r);
      continue;
    }
    if (r.start < range.start) kept.push_back({r.start, range.start});
    if (r.end > range.end) kept.push_back({range.end, r.end});
  }
  ranges_ = std::move(kept);
}

std::vector<ByteRange> RangeSet::missing(ByteRange range) const {
  std::vector<ByteRange> out;
  std::uint64_t at = range.start;
  auto r = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                            [](std::uint64_t offset, const ByteRange& held) { return offset < held.end; });
  for (; r != ranges_.end() && r->start < range.end && at < range.end; ++r) {
    if (r->start > at) out.push_back({at, r->start});
    at = std::max(at, r->end);
  }
  if (at < range.end) out.push_back({at, range.end});
  return out;
}

std::uint64_t RangeSet::prefix() const {
  return !ranges_.empty() && ranges_.front().start == 0 ? ranges_.front().end : 0;
}

std::uint64_t RangeSet::total() const {
  std::uint64_t sum = 0;
  for (const auto& r : ranges_) sum += r.size();
  return sum;
}

namespace {

// Only what a later run can trust: ranges inside the archive, from a sidecar
// within the caps.
bool load_sidecar(const fs::path& sidecar, const ArchiveEntry& archive, RangeSet& held,
                  std::string& validator) {
  std::error_code ec;
  auto bytes = fs::file_size(sidecar, ec);
  if (ec || bytes > kMaxSidecarBytes) return false;
  auto text = sys::MappedFile::open(sidecar);
  if (!text || text->view().size() > kMaxSidecarBytes) return false;
  Json doc = Json::parse(text->view(), nullptr, false);
  if (!doc.is_object()) return false;
  auto hash = doc.find("hash");
  auto size = doc.find("size");
  auto ranges = doc.find("ranges");
  if (hash == doc.end() || !hash->is_string() || *hash != archive.hash) return false;
  if (size == doc.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() != archive.size) return false;
  if (ranges == doc.end() || !ranges->is_array() || ranges->size() > kMaxSidecarRanges) return false;
  std::vector<ByteRange> listed;
  listed.reserve(ranges->size());
  for (const auto& r : *ranges) {
    if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned()) return false;
    auto start = r[0].get<std::uint64_t>();
    auto end = r[1].get<std::uint64_t>();
    if (start >= end || end > archive.size) return false;
    listed.push_back({start, end});
  }
  held = RangeSet::of(std::move(listed));
  if (auto v = doc.find("validator"); v != doc.end() && v->is_string()) validator = v->get<std::string>();
  return true;
}

}  // namespace

PartialArchive PartialArchive::open(const fs::path& temp_dir, const ArchiveEntry& archive) {
  PartialArchive p;
  p.archive_ = archive;
  p.file_ = temp_dir / archive.name;
  p.sidecar_ = temp_dir / (archive.name + ".ranges.json");
  std::error_code ec;
  // The file itself, never one a link leads to: it is about to be extended.
  bool usable = fs::is_regular_file(fs::symlink_status(p.file_, ec));
  std::uint64_t length = usable ? fs::file_size(p.file_, ec) : 0;
  usable = usable && !ec && length <= archive.size && load_sidecar(p.sidecar_, archive, p.held_, p.validator_);
  // A whole-archive transfer writes in order and extends the file to the
  // archive's length only when it fails cleanly: killed, it leaves a shorter
  // file, which still holds every byte its sidecar names unless something
  // else cut it.
  if (usable && !p.held_.ranges().empty() && p.held_.ranges().back().end > length) usable = false;
  if (usable && length < archive.size) {
    fs::resize_file(p.file_, archive.size, ec);
    usable = !ec;
  }
  if (!usable) {
    p.held_.clear();
    p.validator_.clear();
    fs::remove(p.sidecar_, ec);
  }
  return p;
}

Result<void> PartialArchive::save() const {
  Json ranges = Json::array();
  for (const auto& r : held_.ranges()) ranges.push_back(Json::array({r.start, r.end}));
  Json doc = {{"hash", archive_.hash}, {"size", archive_.size}, {"validator", validator_}, {"ranges", ranges}};
  // Written and renamed without fsync: a flush here would also push out the
  // archive's dirty pages mid-transfer; after a power cut a lost sidecar
  // only means starting again from zero.
  const fs::path next = sidecar_.string() + ".new";
  auto fd = sys::open_fd(next, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fail(fd.error());
  if (auto ok = sys::write_all(fd->get(), doc.dump()); !ok) return fail(ok.error());
  if (auto ok = sys::close_fd(*fd); !ok) return fail(ok.error());
  return sys::rename_path(next, sidecar_);
}

void PartialArchive::discard() {
  std::error_code ec;
  fs::remove(sidecar_, ec);
  fs::remove(file_, ec);
  held_.clear();
  validator_.clear();
}

}  // namespace quarnel
