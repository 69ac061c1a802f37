// One attempt at the whole archive: a plain GET, or, when an earlier
// transfer of the same archive was cut, a GET of the rest with Range and
// If-Range that continues the file it left.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "range_request.hpp"
#include "sync/engine.hpp"
#include "sync/partial_archive.hpp"
#include "sys/io.hpp"
#include "sys/md5.hpp"

namespace quarnel {

namespace {

// The sidecar is rewritten after this many new bytes, so a killed launcher
// loses at most this much of a transfer.
constexpr std::uint64_t kSaveEvery = 8 * 1024 * 1024;

std::string size_mismatch(std::uint64_t expected, std::uint64_t got) {
  return fmt::format("Archive size mismatch: expected {} bytes, got {} bytes", expected, got);
}

// Feeds the kept bytes [0, length) of `file` to the digest.
Result<void> digest_prefix(const fs::path& path, std::uint64_t length, BackgroundMd5& md5) {
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  std::string buffer(1024 * 1024, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    ssize_t n = ::pread(fd->get(), buffer.data(), want, static_cast<off_t>(done));
    if (n <= 0) return fail("short read of the kept archive", ErrorKind::LocalIo);
    md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

struct Attempt {
  http::Client& client;
  const std::string& base;
  const ArchiveEntry& archive;
  PartialArchive& partial;
  const AppHandle& app;
  std::stop_token stop;
  const PathNote& note;
  sys::Fd file;
  std::uint64_t received = 0;  // the end of what the file holds from offset 0
  bool resumable = false;      // a failure that leaves the held bytes good

  Result<fs::path> run();
};

Result<fs::path> Attempt::run() {
  const ArchiveEntry& a = archive;
  // Digested as it streams to disk, so the file is not read back; the bytes
  // hashed are exactly the bytes written (a kept prefix is read once).
  auto md5 = std::make_unique<BackgroundMd5>();
  std::uint64_t kept = partial.validator().empty() ? 0 : partial.held().prefix();
  if (kept > 0 && !digest_prefix(partial.file(), kept, *md5)) {
    md5 = std::make_unique<BackgroundMd5>();
    kept = 0;
  }
  std::uint64_t start = 0;
  std::uint64_t total = 0;
  std::uint64_t last_reported = 0;
  std::uint64_t last_saved = 0;
  std::chrono::steady_clock::time_point started;

  http::Request request;
  request.url = ranged::archive_url(base, a);
  if (kept > 0 && kept < a.size) {
    request.headers.push_back(fmt::format("Range: bytes={}-", kept));
    request.headers.push_back("If-Range: " + partial.validator());
  }
  request.stop = stop;
  request.on_head = [&](const http::Head& head) -> Result<void> {
    if (!http::is_success(head.status)) {
      resumable = kept > 0;
      return fail(fmt::format("HTTP {}", http::status_text(head.status)), http::status_kind(head.status));
    }
    bool resumed = false;
    if (kept > 0 && head.status == 206) {
      auto it = head.headers.find("content-range");
      auto cr = it == head.headers.end() ? std::nullopt : ranged::parse_content_range(it->second);
      // Bytes for another place or another object: nothing kept can be trusted.
      if (!cr || cr->first != kept || cr->last + 1 != a.size || cr->total != a.size) {
        return fail(size_mismatch(a.size, cr ? cr->total : 0), ErrorKind::NetworkTransient);
      }
      resumed = true;
    }
    if (!resumed && kept > 0) {
      // The server starts again from zero (no Range, or the validator changed).
      md5 = std::make_unique<BackgroundMd5>();
      kept = 0;
    }
    start = kept;
    // Refused before a byte lands on disk.
    if (head.content_length && *head.content_length > a.size - start) {
      return fail(size_mismatch(a.size, start + *head.content_length), ErrorKind::NetworkTransient);
    }
    total = resumed ? a.size : head.content_length.value_or(a.size);
    auto opened = resumed ? sys::open_fd(partial.file(), O_WRONLY)
                          : sys::open_fd(partial.file(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) return fail(std::move(opened.error()).wrapped("Failed to create temp file: "));
    if (resumed && ::lseek(opened->get(), static_cast<off_t>(start), SEEK_SET) < 0) {
      return fail(fmt::format("Failed to create temp file: {}", std::strerror(errno)), ErrorKind::LocalIo, errno);
    }
    file = std::move(*opened);
    if (!resumed) partial.forget();
    auto validator = ranged::validator_of(head);
    if (validator != partial.validator()) partial.forget();  // held bytes were of another answer
    partial.set_validator(std::move(validator));
    received = last_reported = last_saved = start;
    if (note) note(resumed ? fmt::format("resumed at {}", human_size(start)) : std::string("whole archive"));
    started = std::chrono::steady_clock::now();
    return {};
  };
  request.on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (chunk.size() > a.size - received) {
      return fail(size_mismatch(a.size, received + chunk.size()), ErrorKind::NetworkTransient);
    }
    if (auto ok = sys::write_all(file.get(), chunk); !ok) return fail(std::move(ok.error()).wrapped("Write error: "));
    md5->update(chunk);
    received += chunk.size();
    if (received - last_saved >= kSaveEvery && !partial.validator().empty()) {
      last_saved = received;
      partial.add({0, received});
      (void)partial.save();
    }
    if (should_report_progress(received, last_reported, total)) {
      last_reported = received;
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
      double speed = elapsed.count() > 0 ? static_cast<double>(received - start) / elapsed.count() : 0.0;
      (void)emit(app, kDownloadProgress, to_json(DownloadProgress{received, total, speed}));
    }
    return {};
  };

  if (kept == a.size) {
    // Everything is already here (a verified archive kept across a restart):
    // only the checks below remain.
    received = kept;
    if (note) note(fmt::format("resumed at {}", human_size(kept)));
  } else if (auto sent = http::get(client, request); !sent) {
    const auto& f = sent.error();
    switch (f.kind) {
      case http::Failure::Request:
        resumable = true;
        return fail(f.error.wrapped("HTTP request failed: "));
      case http::Failure::Stream:
        resumable = true;
        return fail(f.error.wrapped("Stream error: "));
      case http::Failure::Callback:
        resumable = f.error.kind == ErrorKind::Cancelled || (resumable && kept > 0);
        return fail(f.error);
    }
  }

  // Data already went to the kernel with every write; closing is where a
  // delayed write error would surface.
  if (file) {
    if (auto closed = sys::close_fd(file); !closed) return fail(std::move(closed.error()).wrapped("Flush error: "));
  }

  std::error_code ec;
  std::uint64_t on_disk = fs::file_size(partial.file(), ec);
  if (ec) on_disk = 0;
  if (on_disk != a.size || received != a.size) {
    return fail(size_mismatch(a.size, on_disk != a.size ? on_disk : received), ErrorKind::NetworkTransient);
  }
  auto digest = md5->finish();
  if (!digest) return fail(fmt::format("Failed to hash archive: {}", digest.error()));
  if (*digest != a.hash) return fail(fmt::format("Archive hash mismatch: expected {}, got {}", a.hash, *digest));
  partial.add({0, a.size});
  (void)partial.save();
  return partial.file();
}

}  // namespace

Result<fs::path> download_archive(http::Client& client, const std::string& base, const ArchiveEntry& archive,
                                  const fs::path& temp_dir, const AppHandle& app, std::stop_token stop,
                                  const PathNote& note) {
  PartialArchive partial = PartialArchive::open(temp_dir, archive);
  Attempt attempt{client, base, archive, partial, app, std::move(stop), note, {}, 0, false};
  auto result = attempt.run();
  if (!result) {
    if (attempt.file) (void)sys::close_fd(attempt.file);
    // A cut transfer keeps what arrived for the next attempt or run, when the
    // server named the archive's version; anything wrong starts from nothing.
    if (attempt.resumable && !partial.validator().empty() && attempt.received > 0) {
      // The kept file has the archive's length, as every partial copy does.
      std::error_code ec;
      fs::resize_file(partial.file(), archive.size, ec);
      partial.add({0, attempt.received});
      if (ec || !partial.save()) partial.discard();
    } else if (!attempt.resumable || partial.held().total() == 0) {
      partial.discard();
    }
  }
  return result;
}

}  // namespace quarnel
