/*
 * Implements the slicing, splitting and merging of the text tracker's spans and their content
 * chunks. Callers test can_merge first; the merge functions then rely on its conditions to rebuild
 * one span from two. Slicing goes the other way, deriving the ids and left origin that the cut-off
 * part needs, so that adjacent slices of a text or unknown span can merge again.
 */
#include "engine/container/richtext/fugue_span.h"

#include "engine/common/assert.h"

namespace quib {

RichtextChunk RichtextChunk::slice(std::uint32_t from, std::uint32_t to) const {
  std::uint32_t len = to >= from ? to - from : 0;
  if (is_anchor()) {
    QUIB_ASSERT(len == 1);
    return *this;
  }
  // Unknown content has no positions, so only the length of the slice matters.
  if (is_unknown()) {
    QUIB_ASSERT_MSG(len <= rle_len(), "assertion failed: range.len() <= self.len()");
    return unknown(len);
  }
  // The sum is taken in 64 bits so that a large from cannot wrap past the check. Text 10..20
  // sliced 2..5 gives 12..15.
  QUIB_ASSERT_MSG(len <= end - start && static_cast<std::uint64_t>(from) + len <= end - start,
                  "range: {}..{}, self: {}..{}", from, to, start, end);
  return text(start + from, start + from + len);
}

bool RichtextChunk::can_merge(const RichtextChunk& next) const {
  if (is_text()) return next.is_text() && next.start == end;
  return is_unknown() && next.is_unknown();
}

void RichtextChunk::merge(const RichtextChunk& next) {
  if (is_text() && next.is_text()) {
    end = next.end;
  } else if (is_unknown() && next.is_unknown()) {
    // For unknown chunks end is a count, so lengths add: 3 and 4 give 7.
    end += next.end;
  } else {
    QUIB_PANIC("internal error: only text or unknown chunks merge, got {:?} and {:?}", *this, next);
  }
}

CompactId compact_id(ID id) {
  QUIB_ASSERT_MSG(id.counter != kCounterMax, "an id in the tracker has the counter {}, which has no compact form",
                  id.counter);
  return CompactId(id.peer, id.counter);
}

std::optional<CompactId> FugueSpan::element_origin_left(std::uint32_t offset) const {
  if (offset == 0) return origin_left;
  // In a span starting at counter 10, the element at offset 3 has counter 13 and left origin 12.
  return compact_id(ID(id.peer, id.counter + static_cast<Counter>(offset) - 1));
}

// Tests that next carries on every per-element sequence: ids, Lamport times, real ids and content.
// Statuses and right origin must be equal because the merged span stores each just once.
bool FugueSpan::can_merge(const FugueSpan& next) const {
  std::uint32_t len = rle_len();
  if (next.id.peer != id.peer || next.status != status || next.diff_status != diff_status) return false;
  // Widened to 64 bits so that a span ending near the counter limit cannot overflow the
  // comparison.
  if (static_cast<std::int64_t>(next.id.counter) != static_cast<std::int64_t>(id.counter) + len) return false;
  if (static_cast<std::uint64_t>(next.id.lamport) != static_cast<std::uint64_t>(id.lamport) + len) return false;
  // Next must have been inserted directly after this span's last element: with counter 5 and
  // length 3, next starts at 8 and its left origin is 7.
  if (!next.origin_left || next.origin_left->to_id() != ID(id.peer, id.counter + static_cast<Counter>(len) - 1)) {
    return false;
  }
  if (next.origin_right != origin_right) return false;
  if (!content.can_merge(next.content)) return false;
  if (real_id.has_value() != next.real_id.has_value()) return false;
  if (real_id) {
    std::int64_t expected = static_cast<std::int64_t>(real_id->counter()) + len;
    if (next.real_id->peer != real_id->peer || next.real_id->counter() != expected) return false;
  }
  return true;
}

// The other fields either describe the first element, which stays the same, or are equal in both
// spans.
void FugueSpan::merge_right(const FugueSpan& next) { content.merge(next.content); }

void FugueSpan::merge_left(const FugueSpan& prev) {
  // Chunk merging only appends, so the result is built from prev's content and then stored here.
  RichtextChunk merged = prev.content;
  merged.merge(content);
  content = merged;
  // The first element is now prev's, so the ids and left origin that describe it come from prev.
  id = prev.id;
  real_id = prev.real_id;
  origin_left = prev.origin_left;
}

FugueSpan FugueSpan::slice(std::uint32_t from, std::uint32_t to) const {
  FugueSpan out = *this;
  if (from > 0) {
    out.id = id.inc(static_cast<std::int32_t>(from));
    if (real_id) out.real_id = compact_id(real_id->to_id().inc(static_cast<std::int32_t>(from)));
    // The new first element was inserted after its predecessor in this span, so its origin comes
    // from id, not from real_id.
    out.origin_left = compact_id(ID(id.peer, id.counter + static_cast<Counter>(from) - 1));
  }
  out.content = content.slice(from, to);
  return out;
}

FugueSpan FugueSpan::split(std::uint32_t offset) {
  std::uint32_t len = rle_len();
  // The right part is taken before content is shortened, as slice reads the full content. An
  // anchor cannot be split: one side would have length 0, which fails the slice assertion.
  FugueSpan right = slice(offset, len);
  content = content.slice(0, offset);
  return right;
}

void debug_fmt(DebugOut& out, const RichtextChunk& chunk) {
  DebugStruct s(out, "RichtextChunk");
  std::string value;
  if (chunk.is_text()) {
    value = fmt::format("Text({}..{})", chunk.start, chunk.end);
  } else if (chunk.is_unknown()) {
    value = fmt::format("Unknown({})", chunk.end);
  } else if (chunk.start == RichtextChunk::kMoveAnchor) {
    value = "MoveAnchor";
  } else {
    // For a style anchor, end holds the style's index, printed here as id.
    value = fmt::format("StyleAnchor {{ id: {}, anchor_type: {} }}", chunk.end,
                        chunk.start == RichtextChunk::kStyleStart ? "Start" : "End");
  }
  s.field("value", DebugRaw{value}).finish();
}

void debug_fmt(DebugOut& out, const Status& status) {
  DebugStruct(out, "Status").field("future", status.future).field("delete_times", status.delete_times).finish();
}

void debug_fmt(DebugOut& out, const FugueSpan& span) {
  DebugStruct(out, "FugueSpan")
      .field("id", span.id)
      .field("real_id", span.real_id)
      .field("status", span.status)
      .field("diff_status", span.diff_status)
      .field("origin_left", span.origin_left)
      .field("origin_right", span.origin_right)
      .field("content", span.content)
      .finish();
}

}  // namespace quib
