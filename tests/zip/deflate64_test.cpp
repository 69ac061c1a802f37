// Deflate64's length code 285 (base 3 plus 16 extra bits) is never written by 7-Zip, whose
// encoder stops at length 257, so a stream using it is written here bit by bit.
#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace {

using namespace ziptest;
using quarnel::zip::Archive;

class BitWriter {
 public:
  // Extra bits and header fields: least significant bit first.
  void bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bit((value >> i) & 1);
  }
  // Huffman codes: most significant bit first.
  void code(std::uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((value >> i) & 1);
  }
  std::string finish() {
    if (used_ > 0) out_ += static_cast<char>(cur_);
    return out_;
  }

 private:
  void bit(unsigned b) {
    cur_ |= b << used_;
    if (++used_ == 8) {
      out_ += static_cast<char>(cur_);
      cur_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  unsigned cur_ = 0;
  unsigned used_ = 0;
};

// Fixed-code literal/length symbol.
void fixed_symbol(BitWriter& w, unsigned sym) {
  if (sym < 144) {
    w.code(0x30 + sym, 8);
  } else if (sym < 256) {
    w.code(0x190 + sym - 144, 9);
  } else if (sym < 280) {
    w.code(sym - 256, 7);
  } else {
    w.code(0xc0 + sym - 280, 8);
  }
}

TEST(Deflate64, LengthCode285CarriesSixteenExtraBits) {
  BitWriter w;
  w.bits(1, 1);  // final block
  w.bits(1, 2);  // fixed codes
  fixed_symbol(w, 'q');
  for (std::uint32_t length : {1000u, 65538u}) {
    fixed_symbol(w, 285);
    w.bits(length - 3, 16);
    w.code(0, 5);  // distance code 0: distance 1
  }
  fixed_symbol(w, 'z');
  fixed_symbol(w, 256);
  const std::string content = std::string(1 + 1000 + 65538, 'q') + "z";

  RawEntry e;
  e.name = "long.bin";
  e.method = 9;
  e.data = w.finish();
  e.crc = crc32_of(content);
  e.uncompressed_size = content.size();
  TempDir tmp;
  write_file(tmp.path() / "d64.zip", build_zip({e}).bytes);
  auto archive = Archive::open(tmp.path() / "d64.zip");
  ASSERT_TRUE(archive) << archive.error();
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
    auto r = read_entry(*archive, 0, chunk);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.data == content) << "chunk " << chunk << ": " << r.data.size() << " bytes";
  }

  // The same stream cut short, and with a distance reaching before the first byte.
  RawEntry cut = e;
  cut.name = "cut.bin";
  cut.data.resize(cut.data.size() - 3);
  RawEntry far = e;
  far.name = "far.bin";
  {
    BitWriter f;
    f.bits(1, 1);
    f.bits(1, 2);
    fixed_symbol(f, 'q');
    fixed_symbol(f, 257);  // length 3
    f.code(31, 5);         // distance code 31: 49153 + extra
    f.bits(0, 14);
    fixed_symbol(f, 256);
    far.data = f.finish();
  }
  write_file(tmp.path() / "bad.zip", build_zip({cut, far}).bytes);
  auto bad = Archive::open(tmp.path() / "bad.zip");
  ASSERT_TRUE(bad) << bad.error();
  auto r1 = read_entry(*bad, 0, 1 << 16);
  ASSERT_TRUE(r1.error);
  EXPECT_EQ(*r1.error, "cut.bin: Deflate64 data ends unexpectedly");
  auto r2 = read_entry(*bad, 1, 1 << 16);
  ASSERT_TRUE(r2.error);
  EXPECT_EQ(*r2.error, "far.bin: Deflate64 data is corrupt (distance before the start)");
}

}  // namespace
