// The folded CRC-32 must agree with zlib's for every length, alignment and
// split point, since a single wrong bit would fail every large entry.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zip/crc32.hpp"

namespace {

std::uint32_t reference(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32_z(crc, p, n));
}

TEST(Crc32, AgreesWithZlibAcrossLengthsAlignmentsAndChaining) {
  std::mt19937 rng(1234);
  std::vector<std::uint8_t> data(70000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Lengths around every branch: below and at the bulk threshold, not a
  // multiple of 16, exactly 64-byte multiples, and long runs.
  for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 255u, 256u, 257u, 271u, 320u, 1000u,
                          4096u, 4099u, 65536u, 69000u}) {
    for (std::size_t offset : {0u, 1u, 7u, 13u}) {
      const std::uint8_t* p = data.data() + offset;
      ASSERT_EQ(quarnel::zip::crc32_update(0, p, len), reference(0, p, len))
          << "length " << len << " offset " << offset;
      // Chained in two uneven parts, starting from a non-zero value.
      std::size_t cut = len / 3;
      std::uint32_t chained = quarnel::zip::crc32_update(0xdeadbeef, p, cut);
      chained = quarnel::zip::crc32_update(chained, p + cut, len - cut);
      ASSERT_EQ(chained, reference(0xdeadbeef, p, len)) << "length " << len << " offset " << offset;
    }
  }
}

TEST(Crc32, KnownCheckValues) {
  const char* text = "123456789";
  EXPECT_EQ(quarnel::zip::crc32_update(0, reinterpret_cast<const std::uint8_t*>(text), 9), 0xcbf43926u);
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  EXPECT_EQ(quarnel::zip::crc32_update(0, zeros.data(), zeros.size()),
            reference(0, zeros.data(), zeros.size()));
}

}  // namespace
