// TextDelta: the delta rope over text, the form of text events and of the
// rich-text state's event output. Values are StringSlices (their length is
// their number of characters); attributes are TextMeta maps.
//
// Text values join when they are views of one buffer that touch, or owned
// strings whose lengths together fit in the first one's capacity (a new
// empty value has room for 32 bytes), so that gathering inserts never copies
// a view and never grows a string.
#pragma once

#include <cstdint>

#include "engine/common/debug.h"
#include "engine/common/string_slice.h"
#include "engine/common/value.h"
#include "engine/delta/delta_item.h"
#include "engine/delta/delta_rope.h"

namespace quib {

// The attributes of a run of text: style key to value. A null value is
// copied like any other (it marks a removed style).
struct TextMeta {
  QuibValueMap map;

  bool empty() const { return map.empty(); }
  // Same entries, equal values.
  friend bool operator==(const TextMeta&, const TextMeta&) = default;
};

template <>
struct DeltaValueTraits<StringSlice> {
  // A new empty value gathers short owned inserts without reallocating.
  static constexpr std::size_t kDefaultCapacity = 32;

  static std::uint64_t len(const StringSlice& s) { return s.unicode_len(); }
  static bool can_merge(const StringSlice& s, const StringSlice& next) { return s.can_merge_right(next); }
  static void merge(StringSlice& s, const StringSlice& next) { s.merge_right(next); }
  static StringSlice split(StringSlice& s, std::uint64_t at) { return s.split(static_cast<std::size_t>(at)); }
  static bool try_insert(StringSlice& s, std::uint64_t at, const StringSlice& other) {
    return s.try_insert(static_cast<std::size_t>(at), other);
  }
  static StringSlice make_default() { return StringSlice::with_capacity(kDefaultCapacity); }
};

template <>
struct DeltaAttrTraits<TextMeta> {
  static bool is_noop(const TextMeta& later) { return later.empty(); }
  // Every entry of `later` replaces the entry of the same key.
  static void compose(TextMeta& a, const TextMeta& later) {
    for (const auto& [key, value] : later.map) a.map.insert_or_assign(key, value);
  }
};

using TextDeltaItem = DeltaItem<StringSlice, TextMeta>;
using TextDelta = DeltaRope<StringSlice, TextMeta>;
using TextDeltaBuilder = DeltaRopeBuilder<StringSlice, TextMeta>;

// TextMeta({"bold": Bool(true)})
void debug_fmt(DebugOut& out, const TextMeta& meta);

}  // namespace quib
