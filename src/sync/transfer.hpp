#pragma once
// The one writer of archive bytes: whole, resumed and ranged transfers all
// land in the partial archive (partial_archive.hpp) through positioned
// writes, each answer checked against what was asked and the archive's size
// before a byte is written, the held ranges kept as they arrive, and one
// progress reporter.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <functional>
#include <stop_token>
#include <string>

#include "net/http_client.hpp"
#include "sync/partial_archive.hpp"
#include "sync/progress.hpp"
#include "sys/io.hpp"
#include "sys/md5.hpp"
#include "sys/result.hpp"

namespace quarnel {

// "{base}/{name}?hash={hash}", both percent-encoded.
std::string archive_url(const std::string& base, const ArchiveEntry& archive);

// How a transfer spreads over several connections. Exposed for tests, which
// force several connections and small parts on small archives.
struct ParallelTuning {
  // Most connections to the content server at once. Eight: on a 100 ms link
  // with 1 % loss each further connection up to eight still added nearly
  // its own share, and common download tools stop there by default too.
  int cap = 8;
  // Connections opened at the start; more follow while they add throughput.
  int initial = 1;
  // Below this much left to fetch one connection is always enough: the
  // time a second connection needs to start outweighs what it would carry.
  std::uint64_t min_parallel = 16u << 20;
  // Parts are sized to about this long of one connection's measured rate,
  // so the round trip between two parts costs little, within these bounds.
  std::chrono::milliseconds part_time{2000};
  std::uint64_t min_part = 1u << 20;
  std::uint64_t max_part = 16u << 20;
  // At the end a connection with nothing left to take halves the largest
  // stretch another one still has to fetch, down to this size: a slow
  // connection alone with a long tail set the total time on lossy links.
  std::uint64_t min_split = 512u << 10;
  // ... and only when that connection, at the rate it last had, would need
  // longer than this to finish it: the taker pays a round trip before its
  // first byte, and a connection opened anew a slow start, which on a clean
  // link cost more than the split saved.
  std::chrono::milliseconds split_after{1000};
  // One connection this fast is already at the rate of any link it would
  // share with more: others would only move the digest off the stream (the
  // parts they bring are read back to be hashed).
  double fast_enough = 32.0 * 1024 * 1024;  // bytes a second
  // How often the rate is measured to decide on another connection. Every
  // period of one connection alone on a far link is a period of its slow
  // start, so the first decision comes early.
  std::chrono::milliseconds probe{250};
};

void set_parallel_tuning_for_tests(const ParallelTuning& tuning);

// What one connection still has to fetch of its stretch, and its rate over
// the last probe period (none until a period has passed).
struct Stretch {
  std::uint64_t ahead = 0;
  std::optional<double> rate;  // bytes a second
};
// At the end of a transfer, the stretch a connection with nothing left to
// take should halve: the one that would take longest to finish at its own
// rate, when that is longer than `split_after` and its half is at least
// `min_split`. A fast connection is left to finish its own.
std::optional<std::size_t> stretch_to_split(std::span<const Stretch> stretches, const ParallelTuning& tune);

class ArchiveTransfer {
 public:
  // Without a client, every request fails as a refused connection would.
  ArchiveTransfer(http::Client* client, const std::string& base, PartialArchive& partial, ProgressReporter& progress,
                  std::stop_token stop)
      : client_(client), url_(archive_url(base, partial.archive())), partial_(partial), progress_(progress),
        stop_(std::move(stop)) {}

  // The archive from `start` (a held prefix) to its end, then its size and
  // MD5 checked. A server that ignores the Range (or whose validator moved)
  // sends it from zero, and the held bytes are forgotten. A cut transfer
  // keeps what arrived; bytes that cannot be trusted are discarded. Texts are
  // the contract's ("HTTP {}", "Archive hash mismatch: …").
  [[nodiscard]] Result<void> whole(std::uint64_t start, const PathNote& note);

  // Bytes of `range` not yet held, each answer a 206 for exactly what was
  // asked. False when the server ignores Range (answers 200): nothing was
  // written. Failures keep their kind: InvalidInput for bytes of another
  // object (the held bytes are discarded), the transport's otherwise.
  [[nodiscard]] Result<bool> fill(ByteRange range);

  // fill() for several ranges, up to the connection cap at once. The same
  // answers as fill(): false when the server ignores Range.
  [[nodiscard]] Result<bool> fill_all(const std::vector<ByteRange>& ranges);

  // Drops the held bytes and the file with them.
  void discard();

  // Lets go of the archive file, keeping what it holds: Windows removes no
  // folder while a file in it is open.
  void close() { file_.reset(); }

  // The MD5 of the archive the last whole() received in full, matching or
  // not; empty when it did not arrive whole.
  const std::string& digest() const { return digest_; }

  // Bytes this transfer wrote.
  std::uint64_t received() const { return received_; }

  // The most connections the last whole() or fill_all() had open at once.
  int connections() const { return connections_; }

 private:
  struct RateMeter;
  struct RangeFetch;
  struct Parallel;
  Result<bool> fetch_range(ByteRange range);
  void save_now_and_then();
  void prepare_range(RangeFetch& fetch, std::stop_token stop);
  Result<bool> range_outcome(RangeFetch& fetch, std::expected<void, http::Failure> sent);
  Result<void> whole_single(std::uint64_t start, const PathNote& note);
  // Nothing when the server did not keep to one version with ranges: the
  // held bytes are dropped and the caller goes on with one connection.
  std::optional<Result<void>> whole_parallel(std::uint64_t start, const PathNote& note);
  Result<void> finish_whole(BackgroundMd5& md5, std::uint64_t digested);
  std::expected<void, http::Failure> send(const http::Request& request);
  Result<void> open_file();

  http::Client* client_;
  std::string url_;
  PartialArchive& partial_;
  ProgressReporter& progress_;
  std::stop_token stop_;
  sys::Fd file_;
  std::uint64_t received_ = 0;
  std::string digest_;
  int connections_ = 0;
  bool multiplexed_ = false;  // a range was answered over HTTP/2
  // Whether progress is the held total (over several connections) or the
  // bytes received (ranged updates, whose total is what they fetch).
  bool progress_by_held_ = false;
  // While several connections write: the received_ count at which the
  // sidecar is saved next.
  std::optional<std::uint64_t> next_save_;
  // Set once a server answered ranges inconsistently: one connection from then on.
  bool single_only_ = false;
};

}  // namespace quarnel
