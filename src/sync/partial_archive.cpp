#include "sync/partial_archive.hpp"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "sys/io.hpp"

namespace quarnel {

void RangeSet::add(ByteRange range) {
  if (range.start >= range.end) return;
  std::vector<ByteRange> merged;
  merged.reserve(ranges_.size() + 1);
  bool placed = false;
  for (const auto& r : ranges_) {
    if (r.end < range.start) {
      merged.push_back(r);
    } else if (range.end < r.start) {
      if (!placed) merged.push_back(range), placed = true;
      merged.push_back(r);
    } else {
      range.start = std::min(range.start, r.start);
      range.end = std::max(range.end, r.end);
    }
  }
  if (!placed) merged.push_back(range);
  std::sort(merged.begin(), merged.end(), [](auto& a, auto& b) { return a.start < b.start; });
  ranges_ = std::move(merged);
}

std::vector<ByteRange> RangeSet::missing(ByteRange range) const {
  std::vector<ByteRange> out;
  std::uint64_t at = range.start;
  for (const auto& r : ranges_) {
    if (r.end <= at) continue;
    if (r.start >= range.end) break;
    if (r.start > at) out.push_back({at, r.start});
    at = std::max(at, r.end);
    if (at >= range.end) break;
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

// Only what a later run can trust: ranges inside the archive.
bool load_sidecar(const fs::path& sidecar, const ArchiveEntry& archive, RangeSet& held,
                  std::string& validator) {
  std::ifstream in(sidecar, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  auto hash = doc.find("hash");
  auto size = doc.find("size");
  auto ranges = doc.find("ranges");
  if (hash == doc.end() || !hash->is_string() || *hash != archive.hash) return false;
  if (size == doc.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() != archive.size) return false;
  if (ranges == doc.end() || !ranges->is_array()) return false;
  for (const auto& r : *ranges) {
    if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned()) return false;
    auto start = r[0].get<std::uint64_t>();
    auto end = r[1].get<std::uint64_t>();
    if (start >= end || end > archive.size) return false;
    held.add({start, end});
  }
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
  auto length = fs::file_size(p.file_, ec);
  bool usable = !ec && length == archive.size && load_sidecar(p.sidecar_, archive, p.held_, p.validator_);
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
