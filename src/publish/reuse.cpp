#include "reuse.hpp"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "sys/md5.hpp"

namespace quarnel::publish {

namespace {

std::uint32_t le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t(p[i]) << (8 * i);
  return v;
}

// The index the previous manifest names, when its bytes are those named.
std::optional<chunks::Index> previous_index(const std::filesystem::path& out_dir, const ArchiveEntry& named) {
  auto fd = sys::open_fd(out_dir / named.name, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  std::string bytes(named.size, '\0');
  auto got = sys::pread_all(fd->get(), bytes, 0);
  if (!got || *got != named.size) return std::nullopt;
  Md5 md5;
  md5.update(bytes);
  auto hex = md5.finish();
  if (!hex || *hex != named.hash) return std::nullopt;
  auto index = chunks::decode_index(bytes);
  if (!index) return std::nullopt;
  return std::move(*index);
}

}  // namespace

std::optional<PreviousArchive> PreviousArchive::open(const std::filesystem::path& out_dir, const Manifest& previous) {
  const auto path = out_dir / previous.archive.name;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != previous.archive.size || ec) return std::nullopt;
  auto fd = sys::open_fd(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  auto archive = zip::Archive::open(path);
  if (!archive) return std::nullopt;
  PreviousArchive p(std::move(*archive), std::move(*fd), previous.files, previous.archive.hash);
  for (std::size_t i = 0; i < p.archive_.entries().size(); ++i) p.by_name_.emplace(p.archive_.entries()[i].raw_name, i);
  if (previous.chunk_index) {
    if (auto index = previous_index(out_dir, *previous.chunk_index)) {
      p.chunk_source_.fd = p.fd_.get();
      p.index_version_ = index->version;
      for (auto& e : index->entries) {
        std::uint64_t at = e.data_offset;
        for (std::size_t c = 0; c + 1 < e.chunks.size(); ++c) {
          p.chunk_source_.chunks.emplace(e.chunks[c].hash, ChunkSource::Where{at, e.chunks[c].size, e.chunks[c].compressed});
          at += e.chunks[c].compressed;
        }
        p.index_.emplace(e.name, std::move(e));
      }
      if (!p.chunk_source_.chunks.empty()) p.start_check();
    }
  }
  return p;
}

// Hashes the previous archive on a thread of its own.
struct PreviousArchive::IntactCheck {
  bool intact = false;
  std::atomic<bool> stop{false};  // the publish no longer needs the answer
  std::thread thread;
};

void PreviousArchive::IntactCheckEnd::operator()(IntactCheck* check) const {
  check->stop = true;
  if (check->thread.joinable()) check->thread.join();
  delete check;
}

namespace {

bool hashes_to(int fd, const std::string& md5, const std::atomic<bool>& stop) {
  Md5 digest;
  std::vector<char> buffer(1u << 20);
  for (std::uint64_t at = 0;;) {
    if (stop) return false;
    auto got = sys::pread_all(fd, buffer, at);
    if (!got) return false;
    if (*got == 0) break;
    digest.update(buffer.data(), *got);
    at += *got;
  }
  auto hex = digest.finish();
  return hex && *hex == md5;
}

}  // namespace

void PreviousArchive::start_check() {
  // Chunks are copied without being decoded: the archive's digest is what
  // vouches for their bytes, and the index's (checked on open) for where
  // they lie.
  check_.reset(new IntactCheck);
  check_->thread = std::thread([check = check_.get(), fd = fd_.get(), md5 = md5_] { check->intact = hashes_to(fd, md5, check->stop); });
}

const ChunkSource* PreviousArchive::chunk_source() const {
  if (chunk_source_.chunks.empty() || intact_ == false) return nullptr;
  return &chunk_source_;
}

bool PreviousArchive::chunks_vouched() const {
  if (!intact_) {
    if (check_ && check_->thread.joinable()) check_->thread.join();
    intact_ = check_ && check_->intact;
  }
  return *intact_;
}

std::optional<Reusable> PreviousArchive::find(std::string_view name, const std::string& md5, std::uint64_t size,
                                              Method method, bool chunked, std::uint8_t chunker_version) const {
  auto listed = files_.find(std::string(name));
  if (listed == files_.end() || listed->second.hash != md5 || listed->second.size != size) return std::nullopt;
  auto at = by_name_.find(std::string(name));
  if (at == by_name_.end()) return std::nullopt;
  const zip::Entry& e = archive_.entries()[at->second];
  if (e.encrypted || e.is_directory || e.method != static_cast<std::uint16_t>(method) || e.uncompressed_size != size) {
    return std::nullopt;
  }
  auto ix = index_.find(std::string(name));
  if (chunked != (ix != index_.end())) return std::nullopt;
  // Cut by another chunker, the entry is not what this publish writes.
  if (chunked && index_version_ != chunker_version) return std::nullopt;

  std::array<unsigned char, 30> header{};
  auto got = sys::pread_all(fd_.get(), std::span<char>(reinterpret_cast<char*>(header.data()), header.size()),
                            e.local_header_offset);
  if (!got || *got != header.size() || le(header.data(), 4) != 0x04034b50u) return std::nullopt;
  const std::uint64_t data = e.local_header_offset + 30 + le(header.data() + 26, 2) + le(header.data() + 28, 2);
  if (data + e.compressed_size > archive_.file_size()) return std::nullopt;
  if (chunked && (ix->second.data_offset != data || ix->second.compressed != e.compressed_size || ix->second.md5 != md5)) {
    return std::nullopt;
  }

  // The bytes must decode to the file: CRC and size by the reader, then MD5.
  auto reader = archive_.open_entry(at->second);
  if (!reader) return std::nullopt;
  Md5 digest;
  std::vector<char> buffer(1u << 20);
  for (;;) {
    auto n = reader->read(buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    digest.update(buffer.data(), *n);
  }
  auto hex = digest.finish();
  if (!hex || *hex != md5) return std::nullopt;

  Reusable r;
  r.copy = CopiedEntry{method, e.crc32, size, e.compressed_size, data};
  if (chunked) r.chunks = ix->second;
  return r;
}

}  // namespace quarnel::publish
