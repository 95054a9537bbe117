// RichtextRawDelta: the delta rope of raw rich-text diffs, from the diff
// calculation to the rich-text state, in entity positions. Values are
// RichtextStateChunks (a text chunk's length is its number of characters, a
// style anchor's 1); there are no attributes.
//
// Values join when two text chunks continue each other in one buffer with
// contiguous op ids. A style anchor never joins and is never cut: a delta
// rope never splits inside one, since its length is 1.
#pragma once

#include <cstdint>

#include "engine/container/richtext/richtext_state_chunk.h"
#include "engine/delta/delta_item.h"
#include "engine/delta/delta_rope.h"

namespace quib {

template <>
struct DeltaValueTraits<RichtextStateChunk> {
  static std::uint64_t len(const RichtextStateChunk& c) { return c.rle_len(); }
  static bool can_merge(const RichtextStateChunk& c, const RichtextStateChunk& next) { return c.can_merge(next); }
  static void merge(RichtextStateChunk& c, const RichtextStateChunk& next) { c.merge_right(next); }
  static RichtextStateChunk split(RichtextStateChunk& c, std::uint64_t at) {
    return c.split(static_cast<std::uint32_t>(at));
  }
  // Takes `other` only at the front (when it continues into this chunk) or
  // at the end (when this chunk continues into it).
  static bool try_insert(RichtextStateChunk& c, std::uint64_t at, const RichtextStateChunk& other) {
    if (at == 0 && other.can_merge(c)) {
      c.merge_left(other);
      return true;
    }
    if (at == c.rle_len() && c.can_merge(other)) {
      c.merge_right(other);
      return true;
    }
    return false;
  }
  // An empty text chunk on no buffer.
  static RichtextStateChunk make_default() { return RichtextStateChunk(); }
};

using RichtextRawDeltaItem = DeltaItem<RichtextStateChunk, DeltaNoAttr>;
using RichtextRawDelta = DeltaRope<RichtextStateChunk, DeltaNoAttr>;

}  // namespace quib
