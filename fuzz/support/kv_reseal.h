// Recomputes the block and index checksums of a key-value store image in
// place, so that mutated images reach the block decoder. Best effort: walks
// the index as far as it parses and seals what it finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/kv_store/block.h"

namespace kiv::fuzz {

inline std::uint32_t load_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline void store_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void reseal_kv_image(std::span<std::uint8_t> b) {
  if (b.size() < 17) return;
  const std::size_t meta = load_u32(b, b.size() - 4);
  if (meta + 12 > b.size()) return;
  std::size_t count = load_u32(b, meta);
  std::size_t at = meta + 4;
  const std::size_t end = b.size() - 8;
  std::vector<std::size_t> offsets;
  while (count-- > 0 && offsets.size() < 4096) {
    if (at + 7 > end) return;
    offsets.push_back(load_u32(b, at));
    std::size_t first = b[at + 4] | (b[at + 5] << 8);
    at += 6 + first;
    if (at + 1 > end) return;
    bool large = (b[at] & 0x80) != 0;
    at += 1;
    if (!large) {
      if (at + 2 > end) return;
      at += 2 + (b[at] | (b[at + 1] << 8));
    }
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::size_t s = offsets[i];
    std::size_t e = i + 1 < offsets.size() ? offsets[i + 1] : meta;
    if (s < 5 || e > meta || e < s + 4) continue;
    store_u32(b, e - 4, quib::checksum32(quib::ByteView(b.data() + s, e - s - 4)));
  }
  store_u32(b, end, quib::checksum32(quib::ByteView(b.data() + meta + 4, end - meta - 4)));
}

}  // namespace kiv::fuzz
