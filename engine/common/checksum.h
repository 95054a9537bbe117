// The checksum of every stored and exported byte run (store blocks, tables,
// blob headers): xxHash32 seeded with the magic "QUIB".
#pragma once

#include <cstdint>
#include <span>

namespace quib {

// The magic "QUIB" read as a little-endian u32: the seed of every checksum.
inline constexpr std::uint32_t kChecksumSeed = 0x42495551;

std::uint32_t checksum32(std::span<const std::uint8_t> bytes);

}  // namespace quib
