#pragma once
// Range requests on the archive's address: the Content-Range check every 206
// goes through, and one range fetched into the partial archive.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "sync/partial_archive.hpp"

namespace quarnel::ranged {

struct ContentRange {
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
  std::uint64_t total = 0;
};

// "bytes A-B/TOTAL"; nothing for any other form (an unknown total "*"
// included).
std::optional<ContentRange> parse_content_range(std::string_view value);

// The answer's ETag, else its Last-Modified; empty when it has neither.
std::string validator_of(const http::Head& head);

// "{base}/{name}?hash={hash}", both percent-encoded.
std::string archive_url(const std::string& base, const ArchiveEntry& archive);

// Called with the bytes of this run's transfer so far.
using Progress = std::function<void(std::uint64_t bytes)>;

// Why a range could not be had. Only Cancelled and Transient leave the
// bytes already held trustworthy.
enum class RangeFailure {
  NoRange,     // the server answered 200: it ignores Range, or If-Range did not match
  WrongRange,  // a 206 for other bytes or another total than asked
  Transient,   // no answer, a broken body, an error status
  Local,       // the file could not be written
  Cancelled,
};

// GETs bytes [range.start, range.end) with Range (and If-Range when the
// partial knows a validator), checks the 206's Content-Range before writing
// a byte, writes them at their offset and adds them to the partial (not yet
// saved). `received` counts every byte written, for progress.
std::optional<RangeFailure> fetch_range(http::Client& client, const std::string& url, PartialArchive& partial,
                                        ByteRange range, std::uint64_t& received, const Progress& progress,
                                        std::stop_token stop);

}  // namespace quarnel::ranged
