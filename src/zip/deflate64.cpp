// Method 9: Deflate64 ("enhanced deflate"). zlib cannot decode it, so this is a small inflater of
// our own. It differs from Deflate in three points: a 64 KiB window, length code 285 meaning a
// base of 3 plus 16 extra bits (lengths up to 65538), and distance codes 30 and 31 (bases 32769
// and 49153, 14 extra bits each).
//
// Design: compressed bytes are copied into a small queue; a unit of work (a block header, one
// literal/length/distance symbol group, or a slice of a stored block) is only started when the
// queue holds enough bits for the largest such unit, or when no more input will come. So the
// decoder never has to suspend in the middle of a unit. Output goes into a 256 KiB ring (64 KiB
// of history plus room for the longest match) and is flushed to the caller from there.
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "internal.hpp"

namespace quarnel::zip {

namespace {

// Decodes Deflate64 as a state machine: each call to step tops up the queue, then alternates
// between flushing the ring to the caller and doing one unit of work in the current mode. A header
// leads to stored or coded data; the end of a block leads to the next header, or to done after the
// last block. Bits pass from the queue through refill into a 64-bit buffer, which is consumed from
// the low end. The counters written_ and flushed_ run over the whole stream, and their difference
// limits further decoding. State persists between calls, so one object serves one stream.
constexpr std::size_t kRingSize = std::size_t{1} << 18;
constexpr std::size_t kRingMask = kRingSize - 1;
// Length code 285 with all 16 extra bits set: 3 + 65535.
constexpr std::size_t kMaxMatch = 65538;
constexpr std::size_t kHistory = 65536;
constexpr std::size_t kQueueSize = 64 * 1024;
// More than the longest possible block header (dynamic tables take under 300 bytes).
constexpr std::size_t kHeaderBytes = 1024;
// One literal/length code, its extra bits, a distance code and its extra bits: 15+16+15+14.
constexpr std::size_t kSymbolBits = 64;

// Indexed by the length symbol minus 257: symbol 266 gives index 9, base 13 and one extra bit, so
// lengths 13 and 14.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11, 13,
                                                       15, 17, 19, 23, 27, 31, 35, 43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                       1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                                       4, 4, 4, 4, 5, 5, 5, 5, 16};
// Code 31 reaches farthest: 49153 + 16383 = 65536, which is kHistory.
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,  4,
                                                     4, 5, 5,  6,  6,  7,  7,  8,  8,  9,  9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr unsigned kMaxBits = 15;
constexpr unsigned kFastBits = 9;

// Canonical Huffman code: a 9-bit lookup for short codes, a bit-serial walk for longer ones.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  // Symbols in code order: shorter codes first, ascending within a length. Entries left from an
  // earlier build are out of reach, as count bounds the index.
  std::array<std::uint16_t, 288> symbol{};
  std::array<std::uint16_t, 1u << kFastBits> fast{};  // (length << 9) | symbol, 0 = not here

  // False when the lengths over-subscribe the code space. Incomplete codes are accepted; an
  // unassigned bit pattern is reported when it is met.
  bool build(const std::uint8_t* lengths, unsigned n) {
    count.fill(0);
    fast.fill(0);
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    // Length 0 marks an unused symbol. Left in, its count would move the first one-bit code away
    // from 0.
    count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      // Codes of this length still free. Lengths 2, 1, 3, 3 leave 1, 1, 0, a complete code; three
      // codes of length 1 give 2 - 3 = -1 and are rejected.
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    // One slot more than count, because the loop below also writes offset[16].
    std::array<std::uint16_t, kMaxBits + 2> offset{};
    for (unsigned len = 1; len <= kMaxBits; ++len) offset[len + 1] = offset[len] + count[len];
    std::array<std::uint32_t, kMaxBits + 1> next_code{};
    std::uint32_t code = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      // For lengths 2, 1, 3, 3 the first codes are 0, 10 and 110 in binary, so symbols 0 to 3 get
      // 10, 0, 110 and 111.
      code = (code + count[len - 1]) << 1;
      next_code[len] = code;
    }
    for (unsigned s = 0; s < n; ++s) {
      unsigned len = lengths[s];
      if (len == 0) continue;
      symbol[offset[len]++] = static_cast<std::uint16_t>(s);
      std::uint32_t c = next_code[len]++;
      if (len <= kFastBits) {
        std::uint32_t reversed = 0;
        // Codes arrive top bit first but the bit buffer is read from its low end, so the code is
        // mirrored. Every index with these low bits gets the entry, whatever follows: code 10
        // mirrors to 01 and fills 1, 5, 9 and so on.
        for (unsigned b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
        for (std::uint32_t i = reversed; i < fast.size(); i += 1u << len) {
          fast[i] = static_cast<std::uint16_t>((len << kFastBits) | s);
        }
      }
    }
    return true;
  }
};

class Inflater64 {
 public:
  Inflater64() : ring_(kRingSize), queue_(kQueueSize) {}

  Result<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    bool input_end) {
    Step result;
    // Take as much input as the queue has room for.
    if (queue_pos_ > 0 && queue_pos_ == queue_len_) queue_pos_ = queue_len_ = 0;
    // Below the halfway mark no move is needed: even if the queue is full, at least 32 KiB is
    // unread, so work can go on without new input.
    if (queue_pos_ > kQueueSize / 2) {
      std::memmove(queue_.data(), queue_.data() + queue_pos_, queue_len_ - queue_pos_);
      queue_len_ -= queue_pos_;
      queue_pos_ = 0;
    }
    std::size_t take = std::min(in.size(), kQueueSize - queue_len_);
    if (take > 0) std::memcpy(queue_.data() + queue_len_, in.data(), take);
    queue_len_ += take;
    result.consumed = take;
    // The end counts only once all input is in the queue. If 100000 bytes are offered to an empty
    // queue, 65536 are taken and the flag stays false.
    input_end_ = input_end && take == in.size();

    while (true) {
      result.produced += flush(out.subspan(result.produced));
      if (mode_ == Mode::kDone) {
        // Output may still wait in the ring after the last block; further calls drain it before
        // the finish is reported.
        result.finished = written_ == flushed_;
        break;
      }
      // Decoding pauses above 131070 unflushed bytes (196608 - 65538). Below that even the longest
      // match cannot overwrite output the caller has not received.
      if (written_ - flushed_ + kMaxMatch > kRingSize - kHistory) break;  // caller must drain
      bool progressed = false;
      switch (mode_) {
        case Mode::kHeader:
          // Once input has ended the header is tried with whatever is left, and a shortage
          // surfaces as an error from get_bits or decode.
          if (available_bits() < kHeaderBytes * 8 && !input_end_) break;
          if (auto r = read_header(); !r) return std::unexpected(r.error());
          progressed = true;
          break;
        case Mode::kStored: {
          auto r = copy_stored();
          if (!r) return std::unexpected(r.error());
          progressed = *r;
          break;
        }
        case Mode::kCodes:
          if (available_bits() < kSymbolBits && !input_end_) break;
          if (auto r = decode_symbol(); !r) return std::unexpected(r.error());
          progressed = true;
          break;
        case Mode::kDone:
          break;
      }
      // Nothing was written since the flush at the top of the loop, so leaving here holds back no
      // output that would fit.
      if (!progressed) break;
    }
    return result;
  }

 private:
  enum class Mode { kHeader, kStored, kCodes, kDone };

  std::size_t available_bits() const { return bit_count_ + 8 * (queue_len_ - queue_pos_); }

  void refill() {
    // Another byte fits only while at most 56 bits are held. Unless the queue runs dry this leaves
    // at least 57, more than a single read needs.
    while (bit_count_ <= 56 && queue_pos_ < queue_len_) {
      bits_ |= static_cast<std::uint64_t>(queue_[queue_pos_++]) << bit_count_;
      bit_count_ += 8;
    }
  }

  Result<std::uint32_t> get_bits(unsigned n) {
    refill();
    if (bit_count_ < n) return std::unexpected("Deflate64 data ends unexpectedly");
    auto v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    bits_ >>= n;
    bit_count_ -= n;
    return v;
  }

  Result<unsigned> decode(const Huffman& h) {
    refill();
    // Bits above bit_count_ are zero, so near the end of input the lookup can hit a code longer
    // than what is left; the length check catches that.
    std::uint16_t e = h.fast[bits_ & ((1u << kFastBits) - 1)];
    if (e != 0) {
      unsigned len = e >> kFastBits;
      if (len > bit_count_) return std::unexpected("Deflate64 data ends unexpectedly");
      bits_ >>= len;
      bit_count_ -= len;
      return e & ((1u << kFastBits) - 1);
    }
    // No short code matched, so the walk starts over at one bit. At each length, first is the
    // smallest code and index the number of shorter codes. With lengths 2, 1, 3, 3 the bits 110
    // reach code 6, first 6, index 2, hence symbol[2], which is 2.
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      if (bit_count_ == 0) return std::unexpected("Deflate64 data ends unexpectedly");
      code |= static_cast<int>(bits_ & 1);
      bits_ >>= 1;
      --bit_count_;
      int count = h.count[len];
      if (code - first < count) return h.symbol[static_cast<std::size_t>(index + code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return std::unexpected("Deflate64 data is corrupt (invalid Huffman code)");
  }

  Result<void> read_header() {
    auto head = get_bits(3);
    if (!head) return std::unexpected(head.error());
    last_block_ = (*head & 1) != 0;
    switch (*head >> 1) {
      case 0: {
        // Stored block: skip to a byte boundary, then LEN and its complement.
        bits_ >>= bit_count_ % 8;
        // refill adds whole bytes, so the remainder is the unread part of the current byte: a
        // header in its lowest 3 bits leaves 5 to drop.
        bit_count_ -= bit_count_ % 8;
        auto len = get_bits(16);
        if (!len) return std::unexpected(len.error());
        auto nlen = get_bits(16);
        if (!nlen) return std::unexpected(nlen.error());
        if (*len != (~*nlen & 0xffffu)) {
          return std::unexpected("Deflate64 data is corrupt (stored block length check)");
        }
        stored_left_ = *len;
        mode_ = Mode::kStored;
        return {};
      }
      case 1: {
        std::array<std::uint8_t, 320> lengths{};
        for (unsigned i = 0; i < 144; ++i) lengths[i] = 8;
        for (unsigned i = 144; i < 256; ++i) lengths[i] = 9;
        for (unsigned i = 256; i < 280; ++i) lengths[i] = 7;
        for (unsigned i = 280; i < 288; ++i) lengths[i] = 8;
        // Distance lengths sit behind the 288 literal/length ones, so one array feeds both builds.
        for (unsigned i = 288; i < 320; ++i) lengths[i] = 5;
        literal_.build(lengths.data(), 288);
        distance_.build(lengths.data() + 288, 32);
        mode_ = Mode::kCodes;
        return {};
      }
      case 2:
        return read_dynamic_tables();
      default:
        return std::unexpected("Deflate64 data is corrupt (invalid block type)");
    }
  }

  Result<void> read_dynamic_tables() {
    auto hlit = get_bits(5);
    auto hdist = get_bits(5);
    auto hclen = get_bits(4);
    if (!hlit || !hdist || !hclen) return std::unexpected("Deflate64 data ends unexpectedly");
    unsigned nlen = *hlit + 257, ndist = *hdist + 1, ncode = *hclen + 4;
    // Five bits allow up to 288, but symbols 286 and 287 have no entry in kLengthBase.
    if (nlen > 286) return std::unexpected("Deflate64 data is corrupt (too many length codes)");
    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < ncode; ++i) {
      auto v = get_bits(3);
      if (!v) return std::unexpected(v.error());
      // Lengths that are not sent stay 0, meaning unused: with ncode 4 only symbols 16, 17, 18 and
      // 0 can have a code.
      code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*v);
    }
    Huffman code_code;
    if (!code_code.build(code_lengths.data(), 19)) {
      return std::unexpected("Deflate64 data is corrupt (bad code-length code)");
    }
    std::array<std::uint8_t, 320> lengths{};
    unsigned i = 0;
    // The lengths of both tables form one run, so a repeat may cross from the literal/length part
    // into the distance part.
    while (i < nlen + ndist) {
      auto sym = decode(code_code);
      if (!sym) return std::unexpected(sym.error());
      if (*sym < 16) {
        lengths[i++] = static_cast<std::uint8_t>(*sym);
        continue;
      }
      std::uint8_t value = 0;
      unsigned repeat;
      // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to
      // 138 zeros.
      if (*sym == 16) {
        if (i == 0) return std::unexpected("Deflate64 data is corrupt (repeat with no length)");
        value = lengths[i - 1];
        auto r = get_bits(2);
        if (!r) return std::unexpected(r.error());
        repeat = 3 + *r;
      } else if (*sym == 17) {
        auto r = get_bits(3);
        if (!r) return std::unexpected(r.error());
        repeat = 3 + *r;
      } else {
        auto r = get_bits(7);
        if (!r) return std::unexpected(r.error());
        repeat = 11 + *r;
      }
      // i is below the total here, so the subtraction cannot wrap. The check keeps writes within
      // 286 + 32 = 318 of the 320 entries.
      if (repeat > nlen + ndist - i) {
        return std::unexpected("Deflate64 data is corrupt (code lengths overflow)");
      }
      while (repeat-- > 0) lengths[i++] = value;
    }
    if (lengths[256] == 0) return std::unexpected("Deflate64 data is corrupt (no end-of-block code)");
    // A distance table without any codes passes, since a block of literals needs none; a match in
    // such a block then fails in decode.
    if (!literal_.build(lengths.data(), nlen) || !distance_.build(lengths.data() + nlen, ndist)) {
      return std::unexpected("Deflate64 data is corrupt (over-subscribed Huffman code)");
    }
    mode_ = Mode::kCodes;
    return {};
  }

  void put(std::uint8_t b) { ring_[written_++ & kRingMask] = b; }

  Result<void> decode_symbol() {
    auto sym = decode(literal_);
    if (!sym) return std::unexpected(sym.error());
    if (*sym < 256) {
      put(static_cast<std::uint8_t>(*sym));
      return {};
    }
    if (*sym == 256) {
      mode_ = last_block_ ? Mode::kDone : Mode::kHeader;
      return {};
    }
    unsigned li = *sym - 257;
    // The fixed table gives codes to symbols 286 and 287, so they can be decoded and must be
    // refused here.
    if (li >= kLengthBase.size()) return std::unexpected("Deflate64 data is corrupt (bad length code)");
    auto extra = get_bits(kLengthExtra[li]);
    if (!extra) return std::unexpected(extra.error());
    std::size_t length = kLengthBase[li] + *extra;
    auto dsym = decode(distance_);
    if (!dsym) return std::unexpected(dsym.error());
    if (*dsym >= kDistBase.size()) return std::unexpected("Deflate64 data is corrupt (bad distance code)");
    auto dextra = get_bits(kDistExtra[*dsym]);
    if (!dextra) return std::unexpected(dextra.error());
    std::size_t distance = kDistBase[*dsym] + *dextra;
    // written_ is never reset between blocks, so a match may reach back into earlier ones but not
    // before the first byte.
    if (distance > written_) {
      return std::unexpected("Deflate64 data is corrupt (distance before the start)");
    }
    // The copy must go byte by byte, because source and target overlap when distance is below
    // length: distance 3 and length 7 after "abc" append "abcabca". Masking each index also
    // handles the ring's wrap.
    for (std::size_t k = 0; k < length; ++k) {
      ring_[written_ & kRingMask] = ring_[(written_ - distance) & kRingMask];
      ++written_;
    }
    return {};
  }

  // Copies what is available of a stored block; false when nothing could be copied.
  Result<bool> copy_stored() {
    // Reached for an empty block and on the call after the last byte was copied. Returning true
    // lets step go on in the new mode.
    if (stored_left_ == 0) {
      mode_ = last_block_ ? Mode::kDone : Mode::kHeader;
      return true;
    }
    // step has already ensured space for kMaxMatch bytes, so room starts above zero and a false
    // result means that input ran out.
    std::size_t room = kRingSize - kHistory - (written_ - flushed_);
    bool copied = false;
    while (stored_left_ > 0 && room > 0) {
      // These bytes precede the queue's in the stream, so they go first. read_header dropped the
      // partial byte, which keeps the buffer byte-aligned.
      if (bit_count_ >= 8) {  // whole bytes already pulled into the bit buffer
        put(static_cast<std::uint8_t>(bits_));
        bits_ >>= 8;
        bit_count_ -= 8;
      } else if (queue_pos_ < queue_len_) {
        put(queue_[queue_pos_++]);
      } else {
        break;
      }
      --stored_left_;
      --room;
      copied = true;
    }
    if (!copied && stored_left_ > 0 && room > 0 && input_end_) {
      return std::unexpected("Deflate64 data ends unexpectedly");
    }
    return copied;
  }

  std::size_t flush(std::span<std::uint8_t> out) {
    std::size_t n = std::min<std::uint64_t>(out.size(), written_ - flushed_);
    std::size_t done = 0;
    while (done < n) {
      std::size_t at = flushed_ & kRingMask;
      // Stops at the ring's end: from index 262000, 1000 bytes go out as 144 and then 856 from
      // index 0.
      std::size_t chunk = std::min(n - done, kRingSize - at);
      std::memcpy(out.data() + done, ring_.data() + at, chunk);
      done += chunk;
      flushed_ += chunk;
    }
    return n;
  }

  Buffer ring_;
  // Total bytes decoded and delivered; they are masked only when indexing the ring, so their
  // difference stays the pending amount across wraps.
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  Buffer queue_;
  std::size_t queue_pos_ = 0;
  std::size_t queue_len_ = 0;
  bool input_end_ = false;
  std::uint64_t bits_ = 0;
  unsigned bit_count_ = 0;
  Mode mode_ = Mode::kHeader;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  Huffman literal_;
  Huffman distance_;
};

}  // namespace

Result<Decoder> make_deflate64_decoder(const CodecParams&) {
  // Copies of the lambda share this one decoder and its position in the stream.
  auto st = std::make_shared<Inflater64>();
  return Decoder{[st](std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      bool input_end) { return st->step(in, out, input_end); }};
}

}  // namespace quarnel::zip
