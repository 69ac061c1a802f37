/*
 * Decides which changed files can be rebuilt from pieces of their installed copies, and later
 * rebuilds them. prepare_chunks pairs archive entries with the index the manifest names, looks
 * each chunk's hash up in the local copy, and records either a local offset or a byte range to
 * fetch. count_chunks and assemble_chunked then skip whatever is not in plan.chunked.
 * assemble_chunked has to run once the fetched ranges are in the archive, and hands build_file one
 * file at a time.
 */
#include "chunk_update.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "extract_paths.hpp"
#include "sync/progress.hpp"
#include "sys/io.hpp"
#include "sys/md5.hpp"
#include "transfer.hpp"

namespace quarnel {

namespace {

// A file no larger than the largest chunk gains nothing from chunks: it
// would be one chunk, fetched whole.
// 24 bytes a chunk: this much indexes terabytes. A manifest naming a larger
// index is not believed.
constexpr std::uint64_t kMaxIndexBytes = 256u << 20;

struct HashKey {
  std::size_t operator()(const chunks::ChunkHash& h) const {
    std::size_t v = 0;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// The index as the manifest names it, or nothing.
std::optional<std::string> fetch_index(http::Client* client, const std::string& base, std::stop_token stop,
                                       const ArchiveEntry& named) {
  if (!client || named.size > kMaxIndexBytes) return std::nullopt;
  std::string body;
  http::Request request;
  request.url = archive_url(base, named);
  request.stop = std::move(stop);
  request.on_head = [&](const http::Head& head) -> Result<void> {
    if (!http::is_success(head.status)) return fail("status", http::status_kind(head.status));
    if (head.content_length && *head.content_length != named.size) return fail("size", ErrorKind::InvalidInput);
    body.reserve(static_cast<std::size_t>(named.size));
    return {};
  };
  request.on_chunk = [&](std::string_view chunk) -> Result<void> {
    // body never exceeds named.size, so the subtraction cannot wrap: with 100 bytes named and 90
    // held, a chunk of 10 is taken and one of 11 is refused.
    if (chunk.size() > named.size - body.size()) return fail("size", ErrorKind::InvalidInput);
    body.append(chunk);
    return {};
  };
  if (!http::get(*client, request)) return std::nullopt;
  if (body.size() != named.size) return std::nullopt;
  Md5 md5;
  md5.update(body);
  auto hex = md5.finish();
  if (!hex || *hex != named.hash) return std::nullopt;
  return body;
}

// Nothing for a name that safe_components refuses or that has no components; the joined result is
// both a lookup key and a path below dir.
std::optional<std::string> release_key(const DirectoryEntry& e) {
  auto comps = extract::safe_components(e.name);
  if (!comps || comps->empty()) return std::nullopt;
  return extract::join(*comps, comps->size());
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: 8200 gets one at i = 1,
    // with 3 left, giving 8,200.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::optional<ChunkWork> prepare_chunks(http::Client* client, const std::string& base, std::stop_token stop,
                                        const Manifest& manifest, const FileMap& local, const fs::path& dir,
                                        const CentralDirectory& directory) {
  if (!manifest.chunk_index) return std::nullopt;
  // Changed files with a local copy to take chunks from.
  std::vector<std::pair<std::size_t, std::string>> candidates;
  for (std::size_t i = 0; i < directory.entries.size(); ++i) {
    const auto& e = directory.entries[i];
    if (e.is_directory || e.is_link) continue;
    auto key = release_key(e);
    if (!key) continue;
    auto m = manifest.files.find(*key);
    auto l = local.find(*key);
    if (m == manifest.files.end() || m->second.size <= chunks::kWorthChunking || l == local.end() ||
        l->second.hash == m->second.hash) {
      continue;
    }
    candidates.emplace_back(i, std::move(*key));
  }
  // Tested before the fetch, so an update with nothing to rebuild costs no request for the index.
  if (candidates.empty()) return std::nullopt;

  auto bytes = fetch_index(client, base, std::move(stop), *manifest.chunk_index);
  if (!bytes) return std::nullopt;
  auto index = chunks::decode_index(*bytes);
  if (!index) return std::nullopt;

  ChunkWork work;
  work.index = std::move(*index);
  work.index_size = bytes->size();
  std::unordered_map<std::string_view, const chunks::IndexEntry*> by_name;
  // The keys view names inside work.index.entries, so the index has to be moved into work first. A
  // repeated name keeps its first entry.
  for (const auto& e : work.index.entries) by_name.emplace(e.name, &e);
  for (const auto& [i, key] : candidates) {
    const auto& entry = directory.entries[i];
    auto it = by_name.find(entry.name);
    if (it == by_name.end()) continue;
    const chunks::IndexEntry& ix = *it->second;
    const ManifestEntry& listed = manifest.files.at(key);
    // The index must describe this release's file, inside this entry.
    if (ix.md5 != listed.hash || ix.size != listed.size) continue;
    // A ZIP local header takes 30 bytes plus the name, so data cannot start sooner. For an extent
    // of 1000 to 5000 and a 10-byte name, the offset must be at least 1040, and with 3000
    // compressed bytes at most 2000. Testing compressed against the end first keeps the
    // subtraction from wrapping.
    if (ix.data_offset < entry.extent.start + 30 + entry.name.size() || ix.compressed > entry.extent.end ||
        ix.data_offset > entry.extent.end - ix.compressed) {
      continue;
    }
    // Uses the index's own chunker version, since other cut rules would give other chunks and few
    // matching hashes. A copy that cannot be read drops only this file.
    auto have = chunks::chunk_file(dir / key, work.index.version);
    if (!have) continue;
    std::unordered_map<chunks::ChunkHash, chunks::LocalChunk, HashKey> held;
    for (const auto& [hash, where] : *have) held.emplace(hash, where);

    // Holds a pointer into work.index.entries. Moving a ChunkWork keeps those elements in place,
    // but the files of a copy would still point into the source.
    ChunkedFile file{i, key, &ix, entry.mode, {}};
    ChunkedEntry input{i, {}};
    std::uint64_t at = ix.data_offset;
    for (const auto& c : ix.chunks) {
      auto h = held.find(c.hash);
      if (h != held.end() && h->second.size == c.size) {
        file.local.emplace_back(h->second);
      } else {
        file.local.emplace_back(std::nullopt);
        // Neighbouring fetches merge into one range. From offset 1000 with compressed sizes 300,
        // 200 and 400, holding only the second chunk gives 1000-1300 and 1500-1900; holding none
        // gives 1000-1900.
        if (!input.fetch.empty() && input.fetch.back().end == at) {
          input.fetch.back().end += c.compressed;
        } else {
          input.fetch.push_back(ByteRange{at, at + c.compressed});
        }
      }
      at += c.compressed;
    }
    work.files.push_back(std::move(file));
    work.plan_input.push_back(std::move(input));
  }
  if (work.files.empty()) return std::nullopt;
  return work;
}

// Fetched bytes are compressed sizes while file bytes are uncompressed ones, so the two can differ
// even when every chunk is fetched.
ChunkCounts count_chunks(const ChunkWork& work, const Plan& plan) {
  ChunkCounts counts;
  for (const auto& f : work.files) {
    if (std::find(plan.chunked.begin(), plan.chunked.end(), f.entry) == plan.chunked.end()) continue;
    counts.total += f.index->chunks.size();
    counts.file_bytes += f.index->size;
    for (std::size_t c = 0; c < f.local.size(); ++c) {
      if (f.local[c]) continue;
      ++counts.fetched;
      counts.fetched_bytes += f.index->chunks[c].compressed;
    }
  }
  return counts;
}

std::string chunk_note(const ChunkCounts& counts) {
  return fmt::format("chunked: {} of {} chunks, {} of {}", grouped(counts.fetched), grouped(counts.total),
                     human_size(counts.fetched_bytes), human_size(counts.file_bytes));
}

namespace {

// The old copy stays readable through its descriptor while the new one grows beside it, so target
// is untouched until the rename. The temporary name varies only by process, so two files of one
// directory must not be built at the same time.
Result<void> build_file(const ChunkedFile& f, int archive, const fs::path& dir, const std::string& md5,
                        WrittenFiles& built) {
  const fs::path target = dir / f.key;
  auto old = QUARNEL_TRY(sys::open_fd(target, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Stats the open descriptor, not the path, so the file checked is the one the chunks are read
  // from.
  const auto st = sys::stat_at(old.get(), "", AT_EMPTY_PATH);
  if (!st || !S_ISREG(st->st_mode)) return fail(fmt::format("{}: not a file", f.key));
  // The extraction's temporary name, so that what a crash leaves is known.
  const fs::path part = target.parent_path() / fmt::format(".quarnel-part-{}", ::getpid());
  auto out = QUARNEL_TRY(
      sys::open_fd(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st->st_mode & 0777));
  // The entry's mode, as extraction applies it; the old copy's without one.
  (void)sys::chmod_fd(out.get(), static_cast<mode_t>(f.mode ? *f.mode & 01777 : st->st_mode & 0777));
  // Run at once as a lambda so that a failure anywhere in it, including one returned by
  // QUARNEL_TRY, reaches the removal of the part file below.
  auto written = [&]() -> Result<void> {
    Md5 digest;
    std::string compressed;
    std::string bytes;
    std::uint64_t at = f.index->data_offset;
    for (std::size_t c = 0; c < f.index->chunks.size(); ++c) {
      const chunks::Chunk& chunk = f.index->chunks[c];
      if (f.local[c]) {
        bytes.resize(chunk.size);
        auto got = QUARNEL_TRY(sys::pread_all(old.get(), bytes, f.local[c]->offset));
        if (got != chunk.size) return fail(fmt::format("{}: changed while being read", f.key));
      } else {
        compressed.resize(chunk.compressed);
        auto got = QUARNEL_TRY(sys::pread_all(archive, compressed, at));
        if (got != chunk.compressed) return fail(fmt::format("{}: chunk not held", f.key));
        bytes = QUARNEL_TRY(chunks::inflate_chunk(compressed, chunk.size));
      }
      // A local chunk was hashed when the file was chunked; the file's MD5
      // below stands for it in case the file changed since.
      if (!f.local[c] && chunks::chunk_hash(bytes) != chunk.hash) {
        return fail(fmt::format("{}: chunk {} does not match its hash", f.key, c), ErrorKind::InvalidInput);
      }
      digest.update(bytes);
      QUARNEL_TRY(sys::write_all(out.get(), bytes));
      // Advances past local chunks too, as the archive keeps their place: with compressed sizes
      // 300, 200 and 400 from 1000, the third is read at 1500 whether or not the second was
      // fetched.
      at += chunk.compressed;
    }
    auto hex = QUARNEL_TRY(digest.finish());
    if (hex != md5) return fail(fmt::format("{}: expected {}, got {}", f.key, md5, hex), ErrorKind::InvalidInput);
    // Closed before the rename, so an error reported on close still leaves the old copy in place.
    QUARNEL_TRY(sys::close_fd(out));
    QUARNEL_TRY(sys::rename_path(part, target));
    // The stats once in place: the rename moved the change time.
    if (auto done = sys::stat_at(AT_FDCWD, sys::path_text(target).c_str(), AT_SYMLINK_NOFOLLOW)) {
      built.insert_or_assign(f.key, WrittenFile{hex, file_stat(*done)});
    }
    return {};
  }();
  if (!written) {
    std::error_code ec;
    fs::remove(part, ec);
  }
  return written;
}

}  // namespace

Result<void> assemble_chunked(const ChunkWork& work, const Plan& plan, const fs::path& archive, const fs::path& dir,
                              const FileMap& files, WrittenFiles& written) {
  auto fd = QUARNEL_TRY(sys::open_fd(archive, O_RDONLY | O_CLOEXEC));
  for (const auto& f : work.files) {
    if (std::find(plan.chunked.begin(), plan.chunked.end(), f.entry) == plan.chunked.end()) continue;
    auto listed = files.find(f.key);
    if (listed == files.end()) return fail(fmt::format("{}: not listed", f.key));
    QUARNEL_TRY(build_file(f, fd.get(), dir, listed->second.hash, written));
  }
  return {};
}

}  // namespace quarnel
