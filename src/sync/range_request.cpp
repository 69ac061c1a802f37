#include "range_request.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <charconv>

#include "sys/io.hpp"

namespace quarnel::ranged {

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  auto dash = value.find('-');
  auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange r;
  if (!parse_number(value.substr(0, dash), r.first) || !parse_number(value.substr(dash + 1, slash - dash - 1), r.last) ||
      !parse_number(value.substr(slash + 1), r.total)) {
    return std::nullopt;
  }
  if (r.first > r.last || r.last >= r.total) return std::nullopt;
  return r;
}

std::string validator_of(const http::Head& head) {
  if (auto it = head.headers.find("etag"); it != head.headers.end() && !it->second.empty()) return it->second;
  if (auto it = head.headers.find("last-modified"); it != head.headers.end()) return it->second;
  return {};
}

std::string archive_url(const std::string& base, const ArchiveEntry& archive) {
  return fmt::format("{}/{}?hash={}", base, http::percent_encode(archive.name), http::percent_encode(archive.hash));
}

std::optional<RangeFailure> fetch_range(http::Client& client, const std::string& url, PartialArchive& partial,
                                        ByteRange range, std::uint64_t& received, const Progress& progress,
                                        std::stop_token stop) {
  std::optional<RangeFailure> failure;
  sys::Fd file;
  std::uint64_t at = range.start;

  http::Request request;
  request.url = url;
  request.headers.push_back(fmt::format("Range: bytes={}-{}", range.start, range.end - 1));
  if (!partial.validator().empty()) request.headers.push_back("If-Range: " + partial.validator());
  request.stop = std::move(stop);
  request.on_head = [&](const http::Head& head) -> Result<void> {
    if (head.status != 206) {
      failure = http::is_success(head.status) ? RangeFailure::NoRange : RangeFailure::Transient;
      return fail("no range", ErrorKind::Other);
    }
    auto it = head.headers.find("content-range");
    auto cr = it == head.headers.end() ? std::nullopt : parse_content_range(it->second);
    if (!cr || cr->first != range.start || cr->last + 1 != range.end || cr->total != partial.archive().size ||
        (head.content_length && *head.content_length != range.size())) {
      failure = RangeFailure::WrongRange;
      return fail("wrong range", ErrorKind::InvalidInput);
    }
    if (partial.validator().empty()) partial.set_validator(validator_of(head));
    auto opened = sys::open_fd(partial.file(), O_WRONLY | O_CREAT, 0666);
    if (!opened || ::ftruncate(opened->get(), static_cast<off_t>(partial.archive().size)) != 0 ||
        ::lseek(opened->get(), static_cast<off_t>(range.start), SEEK_SET) < 0) {
      failure = RangeFailure::Local;
      return fail("cannot open", ErrorKind::LocalIo);
    }
    file = std::move(*opened);
    return {};
  };
  request.on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (chunk.size() > range.end - at) {
      failure = RangeFailure::WrongRange;
      return fail("too long", ErrorKind::InvalidInput);
    }
    if (!sys::write_all(file.get(), chunk)) {
      failure = RangeFailure::Local;
      return fail("write", ErrorKind::LocalIo);
    }
    // Held only once written; a cut keeps what arrived.
    partial.add({at, at + chunk.size()});
    at += chunk.size();
    received += chunk.size();
    if (progress) progress(received);
    return {};
  };
  auto sent = http::get(client, request);
  if (file && !sys::close_fd(file) && !failure) failure = RangeFailure::Local;
  if (!sent && !failure) {
    failure = sent.error().error.kind == ErrorKind::Cancelled ? RangeFailure::Cancelled : RangeFailure::Transient;
  }
  if (!failure && at != range.end) failure = RangeFailure::Transient;  // a body shorter than declared
  return failure;
}

}  // namespace quarnel::ranged
