#pragma once
// CRC-32 (the ZIP and zlib polynomial), same contract as zlib's crc32_z:
// crc32_update(0, data, n) is the checksum of data, and checksums chain.
#include <cstddef>
#include <cstdint>

namespace quarnel::zip {

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace quarnel::zip
