// The links of an arena's list of vacant slots. A free pointer stores a slot
// number plus one, so that 0 can stand for "no slot".
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "engine/common/assert.h"

namespace quib {

class FreePointer {
 public:
  // The end of the list.
  constexpr FreePointer() = default;

  // The pointer to `slot`. Stops the process when slot + 1 does not fit.
  static FreePointer from_slot(std::uint32_t slot) {
    if (slot == std::numeric_limits<std::uint32_t>::max()) {
      QUIB_PANIC("u32 overflowed calculating free pointer from u32");
    }
    return FreePointer(slot + 1);
  }

  // The slot this pointer names, or none at the end of the list.
  constexpr std::optional<std::uint32_t> slot() const {
    if (value_ == 0) return std::nullopt;
    return value_ - 1;
  }
  constexpr bool is_end() const { return value_ == 0; }
  constexpr std::uint32_t raw() const { return value_; }

 private:
  constexpr explicit FreePointer(std::uint32_t value) : value_(value) {}
  std::uint32_t value_ = 0;
};

}  // namespace quib
