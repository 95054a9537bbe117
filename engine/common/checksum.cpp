/*
 * Hashes a byte run with XXH32 under one fixed seed.
 */
#include "engine/common/checksum.h"

#include <xxhash.h>

namespace quib {

std::uint32_t checksum32(std::span<const std::uint8_t> bytes) {
  return XXH32(bytes.data(), bytes.size(), kChecksumSeed);
}

}  // namespace quib
