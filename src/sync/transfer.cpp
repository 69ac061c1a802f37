#include "transfer.hpp"

#include <fcntl.h>
#include <fmt/core.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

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
// More connections are kept only when they raise the total rate by this
// factor.
constexpr double kWorthMore = 1.2;
// Requests in flight at once over HTTP/2, where they share a connection:
// common servers allow 100 or more streams on one.
constexpr std::size_t kStreams = 64;

std::mutex g_tuning_mutex;
ParallelTuning g_tuning;

ParallelTuning tuning() {
  std::lock_guard lock(g_tuning_mutex);
  return g_tuning;
}

Error size_mismatch(std::uint64_t expected, std::uint64_t got, ErrorKind kind) {
  return Error{fmt::format("Archive size mismatch: expected {} bytes, got {} bytes", expected, got), kind};
}

// A 206 to "bytes=START-" must carry exactly the rest of this archive:
// bytes for another place or another object make nothing held trustworthy.
Result<void> check_rest(const http::Head& head, std::uint64_t start, std::uint64_t size) {
  auto it = head.headers.find("content-range");
  auto cr = it == head.headers.end() ? std::nullopt : ranged::parse_content_range(it->second);
  if (!cr || cr->first != start || cr->last + 1 != size || cr->total != size) {
    return fail(size_mismatch(size, cr ? cr->total : 0, ErrorKind::InvalidInput));
  }
  return {};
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

void set_parallel_tuning_for_tests(const ParallelTuning& tuning) {
  std::lock_guard lock(g_tuning_mutex);
  g_tuning = tuning;
}

std::optional<std::size_t> stretch_to_split(std::span<const Stretch> stretches, const ParallelTuning& tune) {
  std::optional<std::size_t> chosen;
  double longest = std::chrono::duration<double>(tune.split_after).count();
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const Stretch& s = stretches[i];
    if (!s.rate || s.ahead / 2 < tune.min_split) continue;
    const double needs = *s.rate > 0 ? static_cast<double>(s.ahead) / *s.rate : std::numeric_limits<double>::infinity();
    if (needs > longest) {
      longest = needs;
      chosen = i;
    }
  }
  return chosen;
}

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

Result<void> ArchiveTransfer::whole_single(std::uint64_t start, const PathNote& note) {
  const ArchiveEntry& a = partial_.archive();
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
      if (auto rest = check_rest(head, start, a.size); !rest) {
        trusted = false;
        return rest;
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

// One connection's rate over the last probe period, once a period long
// enough to say something has passed since its request went out.
struct ArchiveTransfer::RateMeter {
  std::uint64_t seen = 0;
  std::chrono::steady_clock::time_point since{};
  std::optional<double> rate;  // bytes a second

  void start(std::uint64_t at, std::chrono::steady_clock::time_point now) {
    seen = at;
    since = now;
    rate.reset();
  }
  void measure(std::uint64_t at, std::chrono::steady_clock::time_point now, std::chrono::milliseconds period) {
    const auto took = now - since;
    if (took < period / 2) return;
    rate = static_cast<double>(at - seen) / std::chrono::duration<double>(took).count();
    seen = at;
    since = now;
  }
};

// One range asked for: what arrived of it, and how its answer ended.
struct ArchiveTransfer::RangeFetch {
  ByteRange range;
  std::uint64_t at = 0;
  bool ignored = false;  // answered 200: the server ignores Range, or If-Range no longer matched
  bool cut = false;      // ended early at `range.end`, which a split lowered: the rest is another's
  int failures = 0;
  http::Request request;
  RateMeter meter;
};

void ArchiveTransfer::prepare_range(RangeFetch& fetch, std::stop_token stop) {
  const ByteRange range = fetch.range;
  fetch.at = range.start;
  fetch.ignored = false;
  fetch.cut = false;
  fetch.meter.start(range.start, std::chrono::steady_clock::now());
  http::Request& request = fetch.request;
  request = {};
  request.url = url_;
  request.headers.push_back(fmt::format("Range: bytes={}-{}", range.start, range.end - 1));
  if (!partial_.validator().empty()) request.headers.push_back("If-Range: " + partial_.validator());
  request.stop = std::move(stop);
  request.on_head = [this, &fetch, range](const http::Head& head) -> Result<void> {
    multiplexed_ = multiplexed_ || head.multiplexed;
    if (head.status != 206) {
      if (http::is_success(head.status)) {
        fetch.ignored = true;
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
  request.on_chunk = [this, &fetch, range](std::string_view chunk) -> Result<void> {
    if (chunk.size() > range.end - fetch.at) return fail("a range answer longer than asked", ErrorKind::InvalidInput);
    // A split may have handed the top of this range to another connection.
    const bool reaches = chunk.size() >= fetch.range.end - fetch.at;
    if (reaches) chunk = chunk.substr(0, fetch.range.end - fetch.at);
    if (!chunk.empty()) {
      QUARNEL_TRY(sys::pwrite_all(file_.get(), chunk, fetch.at));
      // Held only once written; a cut keeps what arrived.
      partial_.add({fetch.at, fetch.at + chunk.size()});
      fetch.at += chunk.size();
      received_ += chunk.size();
      progress_.update(progress_by_held_ ? partial_.held().total() : received_);
      save_now_and_then();
    }
    if (reaches && fetch.range.end < range.end) {
      fetch.cut = true;
      return fail("reached a part taken by another connection", ErrorKind::Other);
    }
    return {};
  };
}

void ArchiveTransfer::save_now_and_then() {
  if (next_save_ && received_ >= *next_save_ && !partial_.validator().empty()) {
    next_save_ = received_ + kSaveEvery;
    (void)partial_.save();
  }
}

Result<bool> ArchiveTransfer::range_outcome(RangeFetch& fetch, std::expected<void, http::Failure> sent) {
  if (fetch.ignored) return false;
  if (fetch.cut && fetch.at == fetch.range.end) return true;
  if (!sent) return fail(std::move(sent.error().error));
  if (fetch.at != fetch.range.end) return fail("a range answer shorter than declared", ErrorKind::NetworkTransient);
  return true;
}

Result<bool> ArchiveTransfer::fetch_range(ByteRange range) {
  if (auto opened = open_file(); !opened) return fail(std::move(opened.error()));
  RangeFetch fetch;
  fetch.range = range;
  prepare_range(fetch, stop_);
  auto sent = send(fetch.request);
  return range_outcome(fetch, std::move(sent));
}

Result<bool> ArchiveTransfer::fill_all(const std::vector<ByteRange>& ranges) {
  std::deque<ByteRange> queue;
  for (const auto& range : ranges) {
    for (const auto& gap : partial_.held().missing(range)) queue.push_back(gap);
  }
  connections_ = 0;
  if (queue.empty()) return true;
  if (!client_ || tuning().cap <= 1 || queue.size() == 1) {
    connections_ = 1;
    for (const auto& range : queue) {
      auto got = fill(range);
      if (!got || !*got) return got;
    }
    return true;
  }
  if (auto opened = open_file(); !opened) return fail(std::move(opened.error()));

  // One stop for every request: the run's, or the first answer that ends
  // the whole batch.
  std::stop_source end_all;
  // The run's stop reaches the requests through the batch's tick, not a
  // stop callback, whose hand-over between threads can hang with MinGW.
  auto follow_stop = [&] {
    if (stop_.stop_requested()) end_all.request_stop();
  };
  follow_stop();
  // Small ranges: over HTTP/2 they share one connection, many at once, so
  // a round trip carries many of them rather than one per connection.
  http::Batch batch(*client_, true);
  std::list<RangeFetch> running;
  std::optional<Error> error;
  bool ignored = false;
  const auto cap = static_cast<std::size_t>(tuning().cap);
  multiplexed_ = false;

  std::function<void()> start_more;
  std::function<void(RangeFetch&)> start = [&](RangeFetch& fetch) {
    prepare_range(fetch, end_all.get_token());
    fetch.request.share_connection = true;
    auto it = std::prev(running.end());
    batch.add(fetch.request, [&, it](std::expected<void, http::Failure> sent) {
      RangeFetch& done = *it;
      auto got = range_outcome(done, std::move(sent));
      if (got && !*got) {
        ignored = true;
        end_all.request_stop();
      } else if (!got) {
        // A broken-off answer is asked for again from where it stopped;
        // anything else ends the batch.
        const Error& e = got.error();
        const bool again = ++done.failures <= kRangeRetries && e.kind != ErrorKind::InvalidInput &&
                           e.kind != ErrorKind::LocalIo && http::worth_retrying(e) && !end_all.stop_requested();
        if (again) {
          running.emplace_back().range = {done.at, done.range.end};
          running.back().failures = done.failures;
          start(running.back());
        } else {
          if (!error || error->kind == ErrorKind::Cancelled) error = got.error();
          end_all.request_stop();
        }
      }
      running.erase(it);
      start_more();
    });
  };
  start_more = [&] {
    while (!end_all.stop_requested() && !queue.empty() && batch.active() < (multiplexed_ ? kStreams : cap)) {
      running.emplace_back().range = queue.front();
      queue.pop_front();
      start(running.back());
      if (!multiplexed_) connections_ = std::max(connections_, static_cast<int>(batch.active()));
    }
  };
  start_more();
  batch.run(follow_stop);
  if (multiplexed_) connections_ = std::clamp(static_cast<int>(batch.connections_opened()), 1, static_cast<int>(cap));
  if (ignored && !error) return false;
  if (error) {
    if (error->kind == ErrorKind::InvalidInput) discard();  // bytes of another object
    return fail(std::move(*error));
  }
  if (stop_.stop_requested()) return fail("Operation cancelled", ErrorKind::Cancelled);
  return true;
}

Result<void> ArchiveTransfer::finish_whole(BackgroundMd5& md5, std::uint64_t digested) {
  const ArchiveEntry& a = partial_.archive();
  if (!partial_.held().holds({0, a.size})) {
    discard();
    return fail(size_mismatch(a.size, partial_.held().total(), ErrorKind::NetworkTransient));
  }
  // What the first connection did not stream through the digest is read
  // back in order, in blocks, from the written file.
  std::string buffer(1024 * 1024, '\0');
  for (std::uint64_t at = digested; at < a.size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), a.size - at));
    auto n = sys::pread_all(file_.get(), std::span(buffer.data(), want), at);
    if (!n || *n == 0) {
      discard();
      return fail(n ? Error{"short read of the kept archive", ErrorKind::LocalIo}
                    : std::move(n.error()).wrapped("Failed to hash archive: "));
    }
    md5.update(std::string_view(buffer.data(), *n));
    at += *n;
  }
  if (auto closed = sys::close_fd(file_); !closed) return fail(std::move(closed.error()).wrapped("Flush error: "));
  auto digest = md5.finish();
  if (!digest) return fail(std::move(digest.error()).wrapped("Failed to hash archive: "));
  digest_ = *digest;
  if (*digest != a.hash) {
    discard();
    return fail(fmt::format("Archive hash mismatch: expected {}, got {}", a.hash, *digest), ErrorKind::InvalidInput);
  }
  (void)partial_.save();
  return {};
}

Result<void> ArchiveTransfer::whole(std::uint64_t start, const PathNote& note) {
  const ArchiveEntry& a = partial_.archive();
  digest_.clear();
  connections_ = 1;
  const ParallelTuning t = tuning();
  Result<void> result;
  bool done = false;
  // Held parts past the prefix (a transfer over several connections that
  // was cut) are kept too: the first connection stops where they begin.
  const bool parts_held = partial_.held().total() > start && !partial_.validator().empty();
  if (client_ && !single_only_ && t.cap > 1 && start < a.size && (a.size - start >= t.min_parallel || parts_held)) {
    if (auto got = whole_parallel(start, note)) {
      result = std::move(*got);
      done = true;
    } else {
      // The server did not keep to one version with ranges: what it sent
      // is dropped, and one connection takes the archive from its start.
      single_only_ = true;
      connections_ = 1;
      start = 0;
    }
  }
  if (!done) result = whole_single(start, note);
  return result;
}

// The whole archive over several connections. The first streams from
// `start` as one connection would, through the digest; the others take
// parts from the top of what is missing, so the first stops where the
// highest claimed part begins and every byte has one writer.
struct ArchiveTransfer::Parallel {
  http::Batch batch;
  std::stop_source end_all;
  std::list<RangeFetch> parts;  // in flight
  // The first connection.
  http::Request lead;
  bool lead_running = false;
  bool lead_cut = false;
  bool lead_head = false;
  std::uint64_t lead_at = 0;
  std::uint64_t lead_limit = 0;
  RateMeter lead_meter;
  // How many connections are wanted, and how the last change fared.
  int target = 1;
  int previous_target = 0;
  double previous_rate = 0;
  bool settled = false;
  bool warming = false;  // the period after a change, not measured
  std::chrono::steady_clock::time_point probe_started{};
  std::uint64_t probe_bytes = 0;
  double connection_rate = 0;  // bytes per second of one connection, last measured
  int failures_left = 0;
  bool inconsistent = false;    // another version or other bytes: nothing can be trusted
  bool ranges_ignored = false;  // a part answered 200
  std::optional<Error> error;
  explicit Parallel(http::Client& client) : batch(client) {}
};

std::optional<Result<void>> ArchiveTransfer::whole_parallel(std::uint64_t start, const PathNote& note) {
  const ArchiveEntry& a = partial_.archive();
  const ParallelTuning tune = tuning();
  if (auto opened = open_file(); !opened) return fail(std::move(opened.error()).wrapped("Failed to create temp file: "));
  auto md5 = std::make_unique<BackgroundMd5>();
  if (start > 0 && !digest_prefix(file_.get(), start, *md5)) {
    md5 = std::make_unique<BackgroundMd5>();
    start = 0;
  }
  Parallel par(*client_);
  // The run's stop reaches the parts through the batch's tick (below).
  if (stop_.stop_requested()) par.end_all.request_stop();
  par.target = std::clamp(tune.initial, 1, tune.cap);
  par.failures_left = 2 * tune.cap;
  par.lead_at = start;
  // Progress is what is held, so bytes a connection writes again over held
  // ones are not counted twice.
  progress_by_held_ = true;
  // The sidecar is saved as a single connection saves it, every
  // kSaveEvery bytes whichever connection wrote them.
  next_save_ = received_ + kSaveEvery;

  // The first held byte above `from`: where the first connection stops.
  auto next_held = [&](std::uint64_t from) {
    for (const auto& r : partial_.held().ranges()) {
      if (r.end > from) return std::max(r.start, from);
    }
    return a.size;
  };
  par.lead_limit = next_held(start);
  if (par.lead_limit == start) par.lead_limit = a.size;

  auto end_with = [&](Error e) {
    if (!par.error || par.error->kind == ErrorKind::Cancelled) par.error = std::move(e);
    par.end_all.request_stop();
  };

  // The lead's request, checked as one connection checks it.
  http::Request& lead = par.lead;
  lead.url = url_;
  if (start > 0) {
    lead.headers.push_back(fmt::format("Range: bytes={}-", start));
    lead.headers.push_back("If-Range: " + partial_.validator());
  }
  lead.stop = par.end_all.get_token();
  lead.on_head = [&](const http::Head& head) -> Result<void> {
    if (!http::is_success(head.status)) {
      return fail(fmt::format("HTTP {}", http::status_text(head.status)), http::status_kind(head.status));
    }
    bool resumed = false;
    if (start > 0 && head.status == 206) {
      QUARNEL_TRY(check_rest(head, start, a.size));
      resumed = true;
    }
    if (!resumed && start > 0) {
      // The server starts again from zero (no Range, or the validator changed).
      md5 = std::make_unique<BackgroundMd5>();
      start = par.lead_at = 0;
    }
    if (head.content_length && *head.content_length > a.size - start) {
      return fail(size_mismatch(a.size, start + *head.content_length, ErrorKind::InvalidInput));
    }
    auto validator = ranged::validator_of(head);
    if (!resumed || validator != partial_.validator()) {
      partial_.forget();
      par.lead_limit = a.size;
    }
    partial_.set_validator(std::move(validator));
    // Parts are only asked for once the server named the archive's version.
    if (partial_.validator().empty()) par.target = 1;
    progress_.begin(partial_.held().total(), a.size);
    if (note) note(resumed ? fmt::format("resumed at {}", human_size(start)) : std::string("whole archive"));
    par.lead_head = true;
    return {};
  };
  lead.on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (chunk.size() > a.size - par.lead_at) {
      return fail(size_mismatch(a.size, par.lead_at + chunk.size(), ErrorKind::InvalidInput));
    }
    const bool reaches = chunk.size() >= par.lead_limit - par.lead_at;
    if (reaches) chunk = chunk.substr(0, par.lead_limit - par.lead_at);
    if (!chunk.empty()) {
      if (auto ok = sys::pwrite_all(file_.get(), chunk, par.lead_at); !ok) {
        return fail(std::move(ok.error()).wrapped("Write error: "));
      }
      md5->update(chunk);
      partial_.add({par.lead_at, par.lead_at + chunk.size()});
      par.lead_at += chunk.size();
      received_ += chunk.size();
      progress_.update(partial_.held().total());
      save_now_and_then();
    }
    if (reaches && par.lead_at < a.size) {
      // The rest is another connection's part: this one is done.
      par.lead_cut = true;
      return fail("reached a part taken by another connection", ErrorKind::Other);
    }
    return {};
  };

  // What no connection holds or has asked for, top down.
  auto pick = [&]() -> std::optional<ByteRange> {
    RangeSet claimed = partial_.held();
    for (const auto& p : par.parts) claimed.add({p.at, p.range.end});
    if (par.lead_running) claimed.add({par.lead_at, par.lead_limit});
    const auto gaps = claimed.missing({0, a.size});
    if (gaps.empty()) return std::nullopt;
    std::uint64_t unclaimed = 0;
    for (const auto& g : gaps) unclaimed += g.size();
    std::uint64_t part = static_cast<std::uint64_t>(par.connection_rate * static_cast<double>(tune.part_time.count()) / 1000.0);
    part = std::clamp(part, tune.min_part, tune.max_part);
    // Small enough near the end that no connection is left alone with a
    // long tail.
    part = std::max(tune.min_part, std::min(part, unclaimed / (2 * static_cast<std::uint64_t>(par.target))));
    ByteRange gap = gaps.back();
    ByteRange taken{gap.end - std::min(part, gap.size()), gap.end};
    if (taken.start - gap.start < part / 2) taken.start = gap.start;  // no sliver left behind
    return taken;
  };
  // Once nothing is unclaimed, parts come off the top of the first
  // connection's stretch, which shrinks as its limit is lowered.
  auto steal_from_lead = [&]() -> std::optional<ByteRange> {
    if (!par.lead_running || par.lead_cut) return std::nullopt;
    const std::uint64_t left = par.lead_limit - par.lead_at;
    std::uint64_t part = static_cast<std::uint64_t>(par.connection_rate * static_cast<double>(tune.part_time.count()) / 1000.0);
    part = std::clamp(part, tune.min_part, tune.max_part);
    part = std::max(tune.min_part, std::min(part, left / (2 * static_cast<std::uint64_t>(par.target))));
    if (left < 2 * part) return std::nullopt;
    ByteRange taken{par.lead_limit - part, par.lead_limit};
    par.lead_limit = taken.start;
    return taken;
  };
  // At the end, a connection with nothing left to take halves the stretch
  // another would take longest to finish at its own rate, when that is long
  // enough to be worth a new request; that one's answer is cut where its
  // stretch now ends (which closes its connection, so only here).
  auto split = [&]() -> std::optional<ByteRange> {
    std::vector<std::uint64_t*> ends;
    std::vector<Stretch> stretches;
    auto add = [&](std::uint64_t& stretch_end, std::uint64_t at, const RateMeter& meter) {
      ends.push_back(&stretch_end);
      stretches.push_back({stretch_end - at, meter.rate});
    };
    if (par.lead_running && !par.lead_cut) add(par.lead_limit, par.lead_at, par.lead_meter);
    for (auto& p : par.parts) {
      if (!p.cut) add(p.range.end, p.at, p.meter);
    }
    const auto chosen = stretch_to_split(stretches, tune);
    if (!chosen) return std::nullopt;
    std::uint64_t& end = *ends[*chosen];
    ByteRange taken{end - stretches[*chosen].ahead / 2, end};
    end = taken.start;
    return taken;
  };

  std::function<void()> schedule;
  std::function<void(RangeFetch&)> start_part = [&](RangeFetch& fetch) {
    prepare_range(fetch, par.end_all.get_token());
    auto it = std::prev(par.parts.end());
    par.batch.add(fetch.request, [&, it](std::expected<void, http::Failure> sent) {
      RangeFetch& done = *it;
      auto got = range_outcome(done, std::move(sent));
      if (got && !*got) {
        // 200 to a Range: from here on one connection carries the archive.
        par.ranges_ignored = true;
        par.target = 1;
        if (par.lead_running) par.lead_limit = a.size;
      } else if (!got) {
        const Error& e = got.error();
        if (e.kind == ErrorKind::InvalidInput) {
          par.inconsistent = true;
          end_with(e);
        } else if (e.kind == ErrorKind::Cancelled || e.kind == ErrorKind::LocalIo || !http::worth_retrying(e) ||
                   --par.failures_left < 0) {
          end_with(e);
        }
        // Otherwise what arrived is held and the rest goes back to the pool.
      }
      par.parts.erase(it);
      schedule();
    });
  };
  auto lead_done = [&](std::expected<void, http::Failure> sent) {
    par.lead_running = false;
    if (par.lead_cut || sent) {
      schedule();
      return;
    }
    Error e = whole_failure(sent.error());
    if (e.kind == ErrorKind::InvalidInput) {
      par.inconsistent = true;
      end_with(std::move(e));
    } else if (!par.lead_head || par.ranges_ignored || e.kind == ErrorKind::Cancelled ||
               e.kind == ErrorKind::LocalIo || !http::worth_retrying(e) || partial_.validator().empty() ||
               --par.failures_left < 0) {
      // Before its headers the first connection is the whole transfer.
      end_with(std::move(e));
    }
    schedule();
  };
  schedule = [&] {
    if (par.end_all.stop_requested() || !par.lead_head || partial_.validator().empty()) return;
    while (static_cast<int>(par.parts.size()) + (par.lead_running ? 1 : 0) < par.target &&
           !par.ranges_ignored) {
      auto taken = pick();
      if (!taken) taken = steal_from_lead();
      if (!taken) taken = split();
      if (!taken) break;
      par.parts.emplace_back().range = *taken;
      start_part(par.parts.back());
    }
    connections_ = std::max(connections_, static_cast<int>(par.parts.size()) + (par.lead_running ? 1 : 0));
  };
  // More connections while the last ones added throughput; back to the
  // count before them when they did not. A new connection starts slowly,
  // so each change is given one probe period to settle before the next
  // period is measured.
  auto probe = [&] {
    if (stop_.stop_requested()) par.end_all.request_stop();
    const auto now = std::chrono::steady_clock::now();
    if (!par.lead_head) return;
    if (par.probe_started == std::chrono::steady_clock::time_point{}) {
      par.probe_started = now;
      par.probe_bytes = received_;
      par.lead_meter.start(par.lead_at, now);
      schedule();
      return;
    }
    if (now - par.probe_started < tune.probe) return;
    const double seconds = std::chrono::duration<double>(now - par.probe_started).count();
    const double rate = static_cast<double>(received_ - par.probe_bytes) / seconds;
    const int open = static_cast<int>(par.parts.size()) + (par.lead_running ? 1 : 0);
    par.connection_rate = rate / std::max(1, open);
    if (par.lead_running) par.lead_meter.measure(par.lead_at, now, tune.probe);
    for (auto& p : par.parts) p.meter.measure(p.at, now, tune.probe);
    par.probe_started = now;
    par.probe_bytes = received_;
    if (par.warming) {
      par.warming = false;
    } else if (!par.settled && par.previous_target == 0 && par.target == 1 && rate >= tune.fast_enough) {
      par.settled = true;
    } else if (!par.settled && open >= par.target) {
      if (par.previous_target > 0 && rate < par.previous_rate * kWorthMore) {
        par.target = par.previous_target;  // the last ones do not pay: they finish their part and stop
        par.settled = true;
      } else if (par.target < tune.cap) {
        par.previous_target = par.target;
        par.previous_rate = rate;
        // From one straight to the cap: a step at a time costs a second
        // of a few connections per step, a large part of a transfer worth
        // splitting, and on a lossy link one connection's rate says little
        // of what more would bring. The check above takes them back.
        par.target = tune.cap;
        par.warming = true;
      } else {
        par.settled = true;
      }
    }
    schedule();
  };

  if (start == a.size) {
    if (note) note(fmt::format("resumed at {}", human_size(start)));
  } else {
    par.lead_running = true;
    par.batch.add(lead, lead_done);
    par.batch.run(probe);
  }

  if (par.inconsistent || (par.ranges_ignored && !partial_.held().holds({0, a.size}) && !par.error)) {
    discard();
    progress_by_held_ = false;
    next_save_.reset();
    return std::nullopt;
  }
  progress_by_held_ = false;
  next_save_.reset();
  if (stop_.stop_requested() && !par.error) par.error = Error{"Operation cancelled", ErrorKind::Cancelled};
  if (par.error) {
    if (par.error->kind == ErrorKind::InvalidInput || partial_.validator().empty()) {
      discard();
    } else if (partial_.held().total() > 0 && !partial_.save()) {
      discard();
    }
    return fail(std::move(*par.error));
  }
  // The digest holds [0, lead_at): the kept prefix, then what the first
  // connection streamed.
  return finish_whole(*md5, par.lead_at);
}

}  // namespace quarnel
