#include "transfer.hpp"

#include <fcntl.h>
#include <fmt/core.h>

#include <algorithm>
#include <span>
#include <memory>
#include <optional>

#include "range_request.hpp"
#include "sys/md5.hpp"

namespace quarnel {

namespace {

// The sidecar is rewritten after this many new bytes, so a killed launcher
// loses at most this much of a transfer.
constexpr std::uint64_t kSaveEvery = 8 * 1024 * 1024;
// A range whose answer broke off is asked for again this many times before
// the ranged update gives way to the whole archive.
constexpr int kRangeRetries = 2;

Error size_mismatch(std::uint64_t expected, std::uint64_t got, ErrorKind kind) {
  return Error{fmt::format("Archive size mismatch: expected {} bytes, got {} bytes", expected, got), kind};
}

// Feeds the held bytes [0, length) of the archive file to the digest.
Result<void> digest_prefix(int fd, std::uint64_t length, BackgroundMd5& md5) {
  std::string buffer(1024 * 1024, '\0');
  for (std::uint64_t done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    const std::size_t n = QUARNEL_TRY(sys::pread_all(fd, std::span(buffer.data(), want), done));
    if (n == 0) return fail("short read of the kept archive", ErrorKind::LocalIo);
    md5.update(std::string_view(buffer.data(), n));
    done += n;
  }
  return {};
}

// A transport failure as the contract words it for the whole archive.
Error whole_failure(const http::Failure& f) {
  switch (f.kind) {
    case http::Failure::Request:
      return f.error.wrapped("HTTP request failed: ");
    case http::Failure::Stream:
      return f.error.wrapped("Stream error: ");
    case http::Failure::Callback:
      break;
  }
  return f.error;
}

}  // namespace

std::string archive_url(const std::string& base, const ArchiveEntry& archive) {
  return fmt::format("{}/{}?hash={}", base, http::percent_encode(archive.name), http::percent_encode(archive.hash));
}

std::expected<void, http::Failure> ArchiveTransfer::send(const http::Request& request) {
  if (!client_) {
    return std::unexpected(http::Failure{http::Failure::Request,
                                         {"no connection to the content server", ErrorKind::NetworkPermanent}});
  }
  return http::get(*client_, request);
}

Result<void> ArchiveTransfer::open_file() {
  if (file_) return {};
  auto opened = QUARNEL_TRY(sys::open_fd(partial_.file(), O_RDWR | O_CREAT, 0666));
  // Always the archive's full length, so every byte has its place and a
  // killed transfer leaves a file the next run can continue.
  const auto st = QUARNEL_TRY(sys::stat_at(opened.get(), "", AT_EMPTY_PATH));
  const std::uint64_t size = partial_.archive().size;
  if (static_cast<std::uint64_t>(st.st_size) != size) QUARNEL_TRY(sys::truncate_fd(opened.get(), size));
  file_ = std::move(opened);
  return {};
}

Result<void> ArchiveTransfer::whole(std::uint64_t start, const PathNote& note) {
  const ArchiveEntry& a = partial_.archive();
  digest_.clear();
  if (auto opened = open_file(); !opened) return fail(std::move(opened.error()).wrapped("Failed to create temp file: "));
  // Digested as it streams to disk, so the file is not read back; the bytes
  // hashed are exactly the bytes written (a held prefix is read once).
  auto md5 = std::make_unique<BackgroundMd5>();
  if (start > 0 && !digest_prefix(file_.get(), start, *md5)) {
    md5 = std::make_unique<BackgroundMd5>();
    start = 0;
  }
  std::uint64_t at = start;
  std::uint64_t last_saved = start;
  bool trusted = true;  // false once bytes of another object may have landed

  http::Request request;
  request.url = url_;
  if (start > 0 && start < a.size) {
    request.headers.push_back(fmt::format("Range: bytes={}-", start));
    request.headers.push_back("If-Range: " + partial_.validator());
  }
  request.stop = stop_;
  request.on_head = [&](const http::Head& head) -> Result<void> {
    if (!http::is_success(head.status)) {
      return fail(fmt::format("HTTP {}", http::status_text(head.status)), http::status_kind(head.status));
    }
    bool resumed = false;
    if (start > 0 && head.status == 206) {
      auto it = head.headers.find("content-range");
      auto cr = it == head.headers.end() ? std::nullopt : ranged::parse_content_range(it->second);
      // Bytes for another place or another object: nothing held can be trusted.
      if (!cr || cr->first != start || cr->last + 1 != a.size || cr->total != a.size) {
        trusted = false;
        return fail(size_mismatch(a.size, cr ? cr->total : 0, ErrorKind::InvalidInput));
      }
      resumed = true;
    }
    if (!resumed && start > 0) {
      // The server starts again from zero (no Range, or the validator changed).
      md5 = std::make_unique<BackgroundMd5>();
      start = at = last_saved = 0;
    }
    // Refused before a byte lands on disk.
    if (head.content_length && *head.content_length > a.size - start) {
      return fail(size_mismatch(a.size, start + *head.content_length, ErrorKind::InvalidInput));
    }
    auto validator = ranged::validator_of(head);
    if (!resumed || validator != partial_.validator()) partial_.forget();  // held bytes were of another answer
    partial_.set_validator(std::move(validator));
    progress_.begin(start, resumed ? a.size : head.content_length.value_or(a.size));
    if (note) note(resumed ? fmt::format("resumed at {}", human_size(start)) : std::string("whole archive"));
    return {};
  };
  request.on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (chunk.size() > a.size - at) {
      trusted = false;
      return fail(size_mismatch(a.size, at + chunk.size(), ErrorKind::InvalidInput));
    }
    if (auto ok = sys::pwrite_all(file_.get(), chunk, at); !ok) return fail(std::move(ok.error()).wrapped("Write error: "));
    md5->update(chunk);
    at += chunk.size();
    received_ += chunk.size();
    if (at - last_saved >= kSaveEvery && !partial_.validator().empty()) {
      last_saved = at;
      partial_.add({0, at});
      (void)partial_.save();
    }
    progress_.update(at);
    return {};
  };

  Result<void> sent;
  if (start == a.size) {
    // Everything is already here (a verified archive kept across a restart):
    // only the checks below remain.
    if (note) note(fmt::format("resumed at {}", human_size(start)));
  } else if (auto got = send(request); !got) {
    sent = fail(whole_failure(got.error()));
  }
  if (sent && file_) {
    // Data already went to the kernel with every write; closing is where a
    // delayed write error would surface.
    if (auto closed = sys::close_fd(file_); !closed) sent = fail(std::move(closed.error()).wrapped("Flush error: "));
  }
  if (!sent) {
    // A cut transfer keeps what arrived for the next attempt or run, when
    // the server named the archive's version; anything wrong goes.
    const bool keep = trusted && sent.error().kind != ErrorKind::InvalidInput && !partial_.validator().empty();
    if (keep && at > 0) {
      partial_.add({0, at});
      if (!partial_.save()) discard();
    } else if (!keep) {
      discard();
    }
    return sent;
  }
  if (at != a.size) {
    discard();
    return fail(size_mismatch(a.size, at, ErrorKind::NetworkTransient));
  }
  auto digest = md5->finish();
  if (!digest) return fail(std::move(digest.error()).wrapped("Failed to hash archive: "));
  digest_ = *digest;
  if (*digest != a.hash) {
    discard();
    return fail(fmt::format("Archive hash mismatch: expected {}, got {}", a.hash, *digest), ErrorKind::InvalidInput);
  }
  partial_.add({0, a.size});
  (void)partial_.save();
  return {};
}

Result<bool> ArchiveTransfer::fill(ByteRange range) {
  for (int attempt = 0;; ++attempt) {
    std::optional<Error> error;
    for (const auto& gap : partial_.held().missing(range)) {
      auto got = fetch_range(gap);
      if (!got) {
        error = std::move(got.error());
        break;
      }
      if (!*got) return false;
    }
    if (!error) return true;
    if (error->kind == ErrorKind::InvalidInput) discard();  // bytes of another object
    // A broken-off answer is asked for again; what arrived of it is kept.
    if (attempt >= kRangeRetries || error->kind == ErrorKind::InvalidInput || error->kind == ErrorKind::LocalIo ||
        !http::worth_retrying(*error) || stop_.stop_requested()) {
      return fail(std::move(*error));
    }
  }
}

void ArchiveTransfer::discard() {
  file_.reset();
  partial_.discard();
}

Result<bool> ArchiveTransfer::fetch_range(ByteRange range) {
  if (auto opened = open_file(); !opened) return fail(std::move(opened.error()));
  bool ignored = false;
  std::uint64_t at = range.start;

  http::Request request;
  request.url = url_;
  request.headers.push_back(fmt::format("Range: bytes={}-{}", range.start, range.end - 1));
  if (!partial_.validator().empty()) request.headers.push_back("If-Range: " + partial_.validator());
  request.stop = stop_;
  request.on_head = [&](const http::Head& head) -> Result<void> {
    if (head.status != 206) {
      if (http::is_success(head.status)) {
        ignored = true;
        return fail("the server ignores Range", ErrorKind::Other);
      }
      return fail(fmt::format("HTTP {}", http::status_text(head.status)), http::status_kind(head.status));
    }
    auto it = head.headers.find("content-range");
    auto cr = it == head.headers.end() ? std::nullopt : ranged::parse_content_range(it->second);
    if (!cr || cr->first != range.start || cr->last + 1 != range.end || cr->total != partial_.archive().size ||
        (head.content_length && *head.content_length != range.size())) {
      return fail(fmt::format("a range answer for other bytes: {}", it == head.headers.end() ? "" : it->second),
                  ErrorKind::InvalidInput);
    }
    auto validator = ranged::validator_of(head);
    if (partial_.validator().empty()) {
      partial_.set_validator(std::move(validator));
    } else if (!validator.empty() && validator != partial_.validator()) {
      return fail("the archive changed on the server", ErrorKind::InvalidInput);
    }
    return {};
  };
  request.on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (chunk.size() > range.end - at) return fail("a range answer longer than asked", ErrorKind::InvalidInput);
    QUARNEL_TRY(sys::pwrite_all(file_.get(), chunk, at));
    // Held only once written; a cut keeps what arrived.
    partial_.add({at, at + chunk.size()});
    at += chunk.size();
    received_ += chunk.size();
    progress_.update(received_);
    return {};
  };
  auto sent = send(request);
  if (ignored) return false;
  if (!sent) return fail(std::move(sent.error().error));
  if (at != range.end) return fail("a range answer shorter than declared", ErrorKind::NetworkTransient);
  return true;
}

}  // namespace quarnel
