#pragma once
// A game-data pack of mixed content, deterministic from its seed: 64 KiB
// blocks of random bytes (30 %), low-entropy bytes (35 %), repeats of
// earlier blocks (20 %) and text records (15 %). Deflate finds something to
// do in most of it, and the repeats give chunks that occur twice.
#include <cstdint>
#include <random>
#include <string>

namespace testsupport {

inline std::string mixed_pack(std::size_t size, std::uint32_t seed) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::mt19937 gen(seed);
  std::string out;
  out.reserve(size + kBlock);
  std::uint64_t record = 0;
  while (out.size() < size) {
    const unsigned kind = gen() % 100;
    const std::size_t start = out.size();
    if (kind < 30) {
      for (std::size_t i = 0; i < kBlock; ++i) out += static_cast<char>(gen());
    } else if (kind < 65) {
      for (std::size_t i = 0; i < kBlock; ++i) out += static_cast<char>(gen() & 0x0F);
    } else if (kind < 85 && start >= kBlock) {
      const std::size_t from = (gen() % (start / kBlock)) * kBlock;
      out.append(out, from, kBlock);
    } else {
      while (out.size() - start < kBlock) {
        out += "record " + std::to_string(record++) + ": hp=" + std::to_string(gen() % 1000) +
               " name=item_" + std::to_string(gen() % 5000) + "\n";
      }
      out.resize(start + kBlock);
    }
  }
  out.resize(size);
  return out;
}

}  // namespace testsupport
