// Archive extraction: `extract_zip` and `extract_archive`.
//
// This thread opens and decodes the entries in archive order; the
// WriteQueue's thread applies the resulting directories, files and links in
// the same order, and on two cores the two overlap rather than add up. What
// the file system sees, and which failure is reported, are those of a
// strictly sequential extraction.
#include <fcntl.h>

#include <fmt/core.h>

#include <exception>
#include <span>
#include <string>
#include <utility>

#include "extract_paths.hpp"
#include "sys/utf8.hpp"
#include "extract_queue.hpp"
#include "sync/install.hpp"
#include "sys/io.hpp"
#include "sys/md5.hpp"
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

// The decoding side's current buffer. Small files share one, so a buffer
// goes to the writer and back once per megabyte rather than once per file.
class BufferCursor {
 public:
  explicit BufferCursor(WriteQueue& queue) : queue_(queue) {}
  BufferCursor(const BufferCursor&) = delete;
  BufferCursor& operator=(const BufferCursor&) = delete;
  ~BufferCursor() { release(); }

  // Where the next bytes go: the rest of the current buffer, or a fresh one
  // when that rest is too small to be worth a read.
  std::span<char> room() {
    if (buffer_ && WriteQueue::kChunkSize - used_ < kMinRoom) release();
    if (!buffer_) {
      buffer_ = queue_.take_buffer();
      used_ = 0;
      cut_ = false;
    }
    return {buffer_ + used_, WriteQueue::kChunkSize - used_};
  }
  // Queues the first `n` bytes of room() as the open file's next data.
  void cut(std::size_t index, std::size_t n) {
    Op data = op(Op::Data, index);
    data.chunk = {buffer_ + used_, n};
    queue_.push(std::move(data));
    used_ += n;
    cut_ = true;
  }
  // The buffer goes back once what was cut from it is written.
  void release() {
    if (!buffer_) return;
    if (cut_) {
      Op back = op(Op::Release, 0);
      back.chunk = {buffer_, 0};
      queue_.push(std::move(back));
    } else {
      queue_.give_back(buffer_);
    }
    buffer_ = nullptr;
  }

 private:
  static constexpr std::size_t kMinRoom = 64 * 1024;
  WriteQueue& queue_;
  char* buffer_ = nullptr;
  std::size_t used_ = 0;
  bool cut_ = false;
};

// Which side hashes a file keeps the two threads' shares of the work close:
// decoding costs time per byte, creating a file a fixed time. A small file is
// mostly its creation, so this side hashes it; a large one is mostly its
// decoding, so the writer does.
constexpr std::uint64_t kHashedWhileDecodingBelow = 64 * 1024;

Result<void> decode_file(std::size_t index, zip::EntryReader& reader, Components comps,
                         WriteQueue& queue, BufferCursor& cursor) {
  Op begin = op(Op::BeginFile, index, std::move(comps));
  begin.mode = reader.entry().unix_mode;
  std::optional<Md5> md5;
  if (queue.digests()) {
    if (reader.entry().uncompressed_size < kHashedWhileDecodingBelow) {
      md5.emplace();
    } else {
      begin.hash = true;
    }
  }
  queue.push(std::move(begin));
  for (;;) {
    if (queue.failed()) return {};  // the queue's failure is the one reported
    const std::span<char> room = cursor.room();
    auto n = reader.read(room.data(), room.size());
    if (!n) return fail(fmt::format("Failed to extract file: {}", n.error()));
    if (*n == 0) {
      Op end = op(Op::EndFile, index);
      // A digest that cannot be had leaves the file to the verification,
      // which reads it again.
      if (md5) {
        if (auto hex = md5->finish()) end.digest = std::move(*hex);
      }
      queue.push(std::move(end));
      return {};
    }
    if (md5) md5->update(room.data(), *n);
    cursor.cut(index, *n);
  }
}

// Decodes one entry and queues what it puts on disk. An error is the
// decoding side's own; the caller weighs it against the queue's.
Result<void> decode_entry(std::size_t index, zip::EntryReader& reader, WriteQueue& queue,
                          BufferCursor& cursor) {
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
  return decode_file(index, reader, std::move(*comps), queue, cursor);
}

Result<void> run_entries(const zip::Archive& archive, WriteQueue& queue, const EntrySet* only) {
  const auto& entries = archive.entries();
  BufferCursor cursor(queue);
  for (std::size_t i = 0; i < entries.size() && !queue.failed(); ++i) {
    // Entries outside the set may not even be in the file (a ranged update).
    if (only && (i >= only->size() || !(*only)[i])) continue;
    auto reader = archive.open_entry(i);
    Result<void> decoded = reader ? decode_entry(i, *reader, queue, cursor)
                                  : fail(fmt::format("Zip entry error: {}", reader.error()));
    if (decoded) continue;
    // Everything before this entry is on disk once the queue drains; a
    // failure there came first. An entry whose parent meets a link would not
    // have been read at all, so its decoding error does not count.
    cursor.release();
    queue.drain();
    if (queue.failed()) break;
    if (reader && queue.skipped(i)) continue;
    return decoded;
  }
  cursor.release();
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

Result<void> extract_zip(const fs::path& archive_path, const fs::path& dest, const EntrySet* only,
                         WrittenFiles* written) {
  auto fd = sys::open_fd(archive_path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()).wrapped("Failed to open zip: "));
  auto archive = zip::Archive::from_fd(fd->release());  // the archive owns it from here
  if (!archive) return fail(fmt::format("Invalid zip archive: {}", archive.error()));
  WriteQueue queue(dest, written != nullptr);
  auto done = run(*archive, queue, only);
  if (written) *written = std::move(queue.tree().written());
  return done;
}

void remove_escaping_links(const fs::path& install_dir) {
  extract::remove_escaping_links(install_dir);
}

Result<void> extract_archive(const fs::path& archive, const fs::path& dest, const EntrySet* only,
                             WrittenFiles* written) {
  try {
    return extract_zip(archive, dest, only, written);
  } catch (const std::exception& e) {
    return fail(fmt::format("Extraction task failed: {}", e.what()));
  } catch (...) {
    return fail("Extraction task failed: unknown failure");
  }
}

}  // namespace quarnel
