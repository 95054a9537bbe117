// ContainerIdx: the compact 32-bit handle of a container inside one document.
//
// Bits 27-31 hold the type code of the container's kind (Map 0, List 1,
// Text 2, Tree 3, MovableList 4; an unknown kind k is 16 + (k mod 16), so
// every unknown-kind index has its top bit set); bits 0-26 hold the position
// at which the document's shared arena first met the container. The arena
// hands the handles out and maps them back to ContainerIDs; code that only
// needs the kind reads it from the handle without a lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/common/container_id.h"
#include "engine/common/debug.h"

namespace quib {

class ContainerIdx {
 public:
  static constexpr std::uint32_t kPositionBits = 27;
  static constexpr std::uint32_t kPositionMask = (1u << kPositionBits) - 1;
  // The first position that does not fit the layout.
  static constexpr std::uint32_t kMaxPositions = 1u << kPositionBits;

  constexpr ContainerIdx() = default;
  // The handle with these 32 bits (as stored or decoded).
  static constexpr ContainerIdx from_u32(std::uint32_t raw) { return ContainerIdx(raw); }

  // Requires: position < kMaxPositions (not masked).
  static constexpr ContainerIdx pack(ContainerType type, std::uint32_t position) {
    return ContainerIdx((type_code(type) << kPositionBits) | position);
  }

  constexpr std::uint32_t to_u32() const { return raw_; }
  constexpr std::uint32_t position() const { return raw_ & kPositionMask; }
  constexpr bool is_unknown() const { return (raw_ >> kPositionBits) > 4; }
  ContainerType kind() const;

  friend constexpr bool operator==(ContainerIdx, ContainerIdx) = default;
  friend constexpr auto operator<=>(ContainerIdx, ContainerIdx) = default;

 private:
  constexpr explicit ContainerIdx(std::uint32_t raw) : raw_(raw) {}

  static constexpr std::uint32_t type_code(ContainerType type) {
    std::uint8_t code = type.to_u8();
    if (type.is_unknown()) return 16u + (code & 15u);
    return code;
  }

  std::uint32_t raw_ = 0;
};

// ContainerIdx(Map 0)
void debug_fmt(DebugOut& out, ContainerIdx idx);

}  // namespace quib

template <>
struct std::hash<quib::ContainerIdx> {
  std::size_t operator()(quib::ContainerIdx idx) const noexcept { return quib::hash_mix(idx.to_u32()); }
};

QUIB_FMT_DEBUG(quib::ContainerIdx);
