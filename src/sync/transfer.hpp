#pragma once
// The one writer of archive bytes: whole, resumed and ranged transfers all
// land in the partial archive (partial_archive.hpp) through positioned
// writes, each answer checked against what was asked and the archive's size
// before a byte is written, the held ranges kept as they arrive, and one
// progress reporter.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "net/http_client.hpp"
#include "sync/partial_archive.hpp"
#include "sync/progress.hpp"
#include "sys/io.hpp"
#include "sys/result.hpp"

namespace quarnel {

// "{base}/{name}?hash={hash}", both percent-encoded.
std::string archive_url(const std::string& base, const ArchiveEntry& archive);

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

  // Drops the held bytes and the file with them.
  void discard();

  // The MD5 of the archive the last whole() received in full, matching or
  // not; empty when it did not arrive whole.
  const std::string& digest() const { return digest_; }

  // Bytes this transfer wrote.
  std::uint64_t received() const { return received_; }

 private:
  Result<bool> fetch_range(ByteRange range);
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
};

}  // namespace quarnel
