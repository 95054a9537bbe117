// The equality the round-trip checks of the fuzz targets need: two values
// are the same when a reader could not tell them apart. QuibValue's own
// equality compares doubles by IEEE, so a NaN (which peers store and send
// like any other number) equals nothing, not even the value it was copied
// from; and maps compare as hash maps, whose iteration order (and so their
// printed form) follows their insertion history. Here doubles compare by
// their bits and maps by their entries, whatever their order.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/common/value.h"

namespace kiv::fuzz {

inline bool same_value(const quib::QuibValue& a, const quib::QuibValue& b) {
  if (a.kind() != b.kind()) return false;
  if (const double* x = a.as_double()) return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.as_double());
  if (const quib::QuibListValue* x = a.as_list()) {
    const auto& xs = x->get();
    const auto& ys = b.as_list()->get();
    if (xs.size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!same_value(xs[i], ys[i])) return false;
    }
    return true;
  }
  if (const quib::QuibMapValue* x = a.as_map()) {
    const auto& xs = x->get();
    const auto& ys = b.as_map()->get();
    if (xs.size() != ys.size()) return false;
    for (const auto& [key, value] : xs) {
      auto it = ys.find(key);
      if (it == ys.end() || !same_value(value, it->second)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace kiv::fuzz
