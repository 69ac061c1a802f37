// Archive extraction: `extract_zip` and `extract_archive`.
//
// This thread opens and decodes the entries in archive order; the
// WriteQueue's thread applies the resulting directories, files and links in
// the same order. Decoding and CRC checking are the larger share of the work,
// writing the smaller, and on two cores the two overlap rather than add
// up. What the file system sees, and which failure is reported, are those of
// a strictly sequential extraction.
#include <fcntl.h>

#include <fmt/core.h>

#include <exception>
#include <string>
#include <utility>

#include "extract_paths.hpp"
#include "sys/utf8.hpp"
#include "extract_queue.hpp"
#include "sync/install.hpp"
#include "sys/io.hpp"
#include "zip/zip.hpp"

namespace quarnel {

namespace {

using extract::Components;
using extract::Op;
using extract::WriteQueue;

using extract::kMaxLinkTarget;

Op op(Op::Kind kind, std::size_t index, Components comps = {}) {
  Op o;
  o.kind = kind;
  o.index = index;
  o.comps = std::move(comps);
  return o;
}

Result<void> decode_link(std::size_t index, zip::EntryReader& reader, Components comps,
                         WriteQueue& queue) {
  queue.push(op(Op::BeginLink, index, comps));
  std::string target;
  char buffer[16 * 1024];
  for (;;) {
    auto n = reader.read(buffer, sizeof buffer);
    if (!n) return fail(fmt::format("Failed to read symlink target: {}", n.error()));
    if (*n == 0) break;
    if (target.size() + *n > kMaxLinkTarget) {
      return fail(fmt::format("Failed to read symlink target: target is longer than {} bytes",
                              kMaxLinkTarget));
    }
    target.append(buffer, *n);
  }
  if (!is_valid_utf8(target)) {
    return fail("Failed to read symlink target: stream did not contain valid UTF-8");
  }
  Op link = op(Op::Link, index, std::move(comps));
  link.target = std::move(target);
  queue.push(std::move(link));
  return {};
}

Result<void> decode_file(std::size_t index, zip::EntryReader& reader, Components comps,
                         WriteQueue& queue) {
  queue.push(op(Op::BeginFile, index, std::move(comps)));
  for (;;) {
    if (queue.failed()) return {};  // the queue's failure is the one reported
    char* buffer = queue.take_buffer();
    auto n = reader.read(buffer, WriteQueue::kChunkSize);
    if (!n || *n == 0) {
      queue.give_back(buffer);
      if (!n) return fail(fmt::format("Failed to extract file: {}", n.error()));
      Op end = op(Op::EndFile, index);
      end.mode = reader.entry().unix_mode;
      queue.push(std::move(end));
      return {};
    }
    Op data = op(Op::Data, index);
    data.chunk = {buffer, *n};
    queue.push(std::move(data));
  }
}

// Decodes one entry and queues what it puts on disk. An error is the
// decoding side's own; the caller weighs it against the queue's.
Result<void> decode_entry(std::size_t index, zip::EntryReader& reader, WriteQueue& queue) {
  const zip::Entry& entry = reader.entry();
  auto comps = extract::safe_components(entry.name);
  if (!comps) return {};
  if (entry.is_directory) {
    queue.push(op(Op::Dir, index, std::move(*comps)));
    return {};
  }
  if (comps->empty()) return {};  // a file named like the destination itself
  const auto& mode = entry.unix_mode;
  if (mode && (*mode & 0170000) == 0120000) return decode_link(index, reader, std::move(*comps), queue);
  return decode_file(index, reader, std::move(*comps), queue);
}

Result<void> run_entries(const zip::Archive& archive, WriteQueue& queue, const EntrySet* only) {
  const auto& entries = archive.entries();
  for (std::size_t i = 0; i < entries.size() && !queue.failed(); ++i) {
    // Entries outside the set may not even be in the file (a ranged update).
    if (only && (i >= only->size() || !(*only)[i])) continue;
    auto reader = archive.open_entry(i);
    Result<void> decoded = reader ? decode_entry(i, *reader, queue)
                                  : fail(fmt::format("Zip entry error: {}", reader.error()));
    if (decoded) continue;
    // Everything before this entry is on disk once the queue drains; a
    // failure there came first. An entry whose parent meets a link would not
    // have been read at all, so its decoding error does not count.
    queue.drain();
    if (queue.failed()) break;
    if (reader && queue.skipped(i)) continue;
    return decoded;
  }
  queue.drain();
  if (auto error = queue.error()) return fail(std::move(*error));
  return {};
}

Result<void> run(const zip::Archive& archive, WriteQueue& queue, const EntrySet* only) {
  auto done = run_entries(archive, queue, only);
  // A failed run leaves its links too; none may point outside.
  queue.tree().abandon_file();
  queue.tree().remove_escaped_links();
  return done;
}

}  // namespace

Result<void> extract_zip(const fs::path& archive_path, const fs::path& dest, const EntrySet* only) {
  auto fd = sys::open_fd(archive_path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()).wrapped("Failed to open zip: "));
  auto archive = zip::Archive::from_fd(fd->release());  // the archive owns it from here
  if (!archive) return fail(fmt::format("Invalid zip archive: {}", archive.error()));
  WriteQueue queue(dest);
  return run(*archive, queue, only);
}

void remove_escaping_links(const fs::path& install_dir) {
  extract::remove_escaping_links(install_dir);
}

Result<void> extract_archive(const fs::path& archive, const fs::path& dest, const EntrySet* only) {
  try {
    return extract_zip(archive, dest, only);
  } catch (const std::exception& e) {
    return fail(fmt::format("Extraction task failed: {}", e.what()));
  } catch (...) {
    return fail("Extraction task failed: unknown failure");
  }
}

}  // namespace quarnel
