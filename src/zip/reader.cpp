// Opening entries and streaming their content through a codec.

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "zip/crc32.hpp"
#include "internal.hpp"

namespace quarnel::zip {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kLocalSize = 30;
// Compressed bytes are read in slices this large: few syscalls per MiB, still cache friendly.
constexpr std::size_t kInputBuffer = 1024 * 1024;
// Below this many buffered bytes the buffer is topped up before the codec runs, so a codec that
// needs a few bytes of look-ahead (frame magic, LZMA properties) always has them unless the
// entry's data really ends.
constexpr std::size_t kRefillBelow = 4096;
// Entries up to this size are read with their local header in one go, with
// this much room guessed for the header's extra field (usually none, or a
// timestamp); a longer one costs a second read, as before.
constexpr std::uint64_t kOneRead = 64 * 1024;
constexpr std::uint64_t kExtraGuess = 64;

}  // namespace

struct EntryReader::State {
  std::shared_ptr<File> file;
  Decoder decoder;
  Buffer in;
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  std::uint64_t next_read = 0;  // file offset of the next compressed byte to fetch
  std::uint64_t data_end = 0;
  std::uint64_t remaining = 0;  // declared uncompressed bytes not yet delivered
  std::uint32_t crc = 0;
  bool decoder_finished = false;
  bool done = false;
  std::optional<std::string> error;
};

EntryReader::EntryReader(Entry entry, std::unique_ptr<State> state)
    : entry_(std::move(entry)), state_(std::move(state)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::read(std::span<std::byte> out_bytes) try {
  State& s = *state_;
  auto fail = [&](std::string_view what) -> Result<std::size_t> {
    s.error = fmt::format("{}: {}", entry_.name, what);
    return std::unexpected(*s.error);
  };
  if (s.error) return std::unexpected(*s.error);
  if (s.done || out_bytes.empty()) return 0;
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(out_bytes.data()), out_bytes.size());

  while (true) {
    if (s.in_len - s.in_pos < kRefillBelow && s.next_read < s.data_end) {
      if (s.in_pos > 0) {
        std::memmove(s.in.data(), s.in.data() + s.in_pos, s.in_len - s.in_pos);
        s.in_len -= s.in_pos;
        s.in_pos = 0;
      }
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(s.in.size() - s.in_len, s.data_end - s.next_read));
      auto got = s.file->read_some(s.next_read, std::span(s.in.data() + s.in_len, want));
      if (!got) return fail(got.error());
      if (*got == 0) return fail("archive is truncated inside the entry's data");
      s.in_len += *got;
      s.next_read += *got;
    }

    if (s.decoder_finished) {
      if (s.remaining != 0) {
        return fail(fmt::format("data is shorter than its declared size ({} of {} bytes)",
                                entry_.uncompressed_size - s.remaining,
                                entry_.uncompressed_size));
      }
      if (s.crc != entry_.crc32) {
        return fail(fmt::format("CRC mismatch (expected {:#010x}, got {:#010x})", entry_.crc32,
                                s.crc));
      }
      s.done = true;
      // Codec state and the input buffer can be large; a finished reader needs neither.
      s.decoder = {};
      s.in = Buffer();
      return 0;
    }

    const bool input_end = s.next_read == s.data_end;
    std::span<const std::uint8_t> in(s.in.data() + s.in_pos, s.in_len - s.in_pos);
    // Never offer more room than the entry has left; once nothing is left, a one-byte probe
    // tells a codec that ends cleanly from one that would go on.
    std::uint8_t probe = 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), s.remaining));
    std::span<std::uint8_t> room = want > 0 ? out.first(want) : std::span(&probe, 1);
    auto step = s.decoder.step(in, room, input_end);
    if (!step) return fail(step.error());
    if (step->consumed > in.size() || step->produced > room.size()) {
      return fail("codec reported more bytes than it was given");
    }
    s.in_pos += step->consumed;
    if (step->finished) s.decoder_finished = true;
    if (step->produced > 0) {
      if (want == 0) return fail("data is longer than its declared size");
      s.crc = crc32_update(s.crc, room.data(), step->produced);
      s.remaining -= step->produced;
      return step->produced;
    }
    if (step->finished) continue;
    if (step->consumed == 0) {
      if (input_end) return fail("compressed data ends unexpectedly");
      return fail("compressed data cannot be decoded");
    }
  }
} catch (const std::bad_alloc&) {
  state_->error = fmt::format("{}: out of memory", entry_.name);
  return std::unexpected(*state_->error);
} catch (const std::exception& ex) {
  state_->error = fmt::format("{}: {}", entry_.name, ex.what());
  return std::unexpected(*state_->error);
}

Result<EntryReader> Archive::open_entry(std::size_t index) const try {
  if (index >= entries_.size()) {
    return std::unexpected(
        fmt::format("entry index {} out of range ({} entries)", index, entries_.size()));
  }
  const Entry& e = entries_[index];
  auto fail = [&](std::string_view what) -> Result<EntryReader> {
    return std::unexpected(fmt::format("{}: {}", e.name, what));
  };
  if (e.encrypted) return fail("entry is encrypted");
  if (!method_supported(e.method)) {
    return fail(fmt::format("unsupported compression method {} ({})", e.method,
                            method_name(e.method)));
  }

  // A small entry's header and data come in one read: a client of many
  // small files otherwise pays two reads per file. The header's name and
  // extra field usually match the central directory's name plus a little.
  Buffer first;
  std::size_t first_len = kLocalSize;
  if (e.compressed_size <= kOneRead && e.local_header_offset < cd_start_) {
    const std::uint64_t guess = kLocalSize + e.name.size() + kExtraGuess + e.compressed_size;
    first = Buffer(static_cast<std::size_t>(std::min(guess, cd_start_ - e.local_header_offset)));
    auto got = file_->read_some(e.local_header_offset, first);
    if (!got) return fail(got.error());
    first_len = *got;
  }
  if (first_len < kLocalSize) first = Buffer();
  if (first.size() == 0) {
    first = Buffer(kLocalSize);
    if (auto r = file_->read_exact(e.local_header_offset, first); !r) return fail(r.error());
    first_len = kLocalSize;
  }
  const std::uint8_t* h = first.data();
  if (le32(h) != kLocalSig) {
    return fail(fmt::format("no local header at offset {}", e.local_header_offset));
  }
  if ((le16(h + 6) & 0x0001) != 0) return fail("entry is encrypted");
  std::uint64_t data_start = e.local_header_offset + kLocalSize + le16(h + 26) + le16(h + 28);
  // The data must lie between its local header and the central directory: this keeps every
  // entry's bytes its own and out of the directory.
  if (data_start > cd_start_ || cd_start_ - data_start < e.compressed_size) {
    return fail("entry data runs into the central directory");
  }
  if (e.method == kStored && e.compressed_size != e.uncompressed_size) {
    return fail(fmt::format("stored entry's sizes differ ({} compressed, {} uncompressed)",
                            e.compressed_size, e.uncompressed_size));
  }

  auto decoder = make_decoder(e.method, CodecParams{e.uncompressed_size, e.flags});
  if (!decoder) return fail(decoder.error());

  auto state = std::make_unique<EntryReader::State>();
  state->file = file_;
  state->decoder = std::move(*decoder);
  state->data_end = data_start + e.compressed_size;
  const std::uint64_t data_at = data_start - e.local_header_offset;
  if (data_at + e.compressed_size <= first_len) {
    // Everything is here already.
    state->in = std::move(first);
    state->in_pos = static_cast<std::size_t>(data_at);
    state->in_len = static_cast<std::size_t>(data_at + e.compressed_size);
    state->next_read = state->data_end;
  } else {
    state->in = Buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(kInputBuffer, e.compressed_size)));
    state->next_read = data_start;
  }
  state->remaining = e.uncompressed_size;
  return EntryReader(e, std::move(state));
} catch (const std::bad_alloc&) {
  return std::unexpected("out of memory while opening an entry");
}

Result<std::string> Archive::read_all(std::size_t index, std::size_t max_size) const try {
  if (index >= entries_.size()) {
    return std::unexpected(
        fmt::format("entry index {} out of range ({} entries)", index, entries_.size()));
  }
  const Entry& e = entries_[index];
  if (e.uncompressed_size > max_size) {
    return std::unexpected(fmt::format("{}: entry is larger than {} bytes ({} declared)", e.name,
                                       max_size, e.uncompressed_size));
  }
  auto reader = open_entry(index);
  if (!reader) return std::unexpected(reader.error());
  std::string out(static_cast<std::size_t>(e.uncompressed_size), '\0');
  std::size_t filled = 0;
  while (true) {
    // The reader never yields more than declared, so `out` is never outgrown; the final call
    // with an empty span would return 0 without checking, hence the spare byte.
    char spare;
    auto n = filled < out.size() ? reader->read(out.data() + filled, out.size() - filled)
                                 : reader->read(&spare, 1);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected("out of memory while reading an entry");
}

}  // namespace quarnel::zip
