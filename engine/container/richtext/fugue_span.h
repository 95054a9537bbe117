// The elements of the text tracker's CRDT rope: content runs (RichtextChunk),
// their status in a version (Status) and Fugue spans (FugueSpan).
//
// A span of length n stands for n elements inserted by one op run: element
// i has the span's peer, counter + i and Lamport time + i; its left origin is
// element i - 1 for i > 0 and the span's `origin_left` for i = 0; all its
// elements share `origin_right`. Spans are plain values.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "engine/common/debug.h"
#include "engine/common/id.h"

namespace quib {

// Two words. `start` selects the kind:
//   0 .. 4294967291   Text: the content range start..end (length end - start)
//   4294967295        Unknown: `end` elements whose content is not held
//   4294967294        StyleAnchor Start, `end` = the style's index (length 1)
//   4294967293        StyleAnchor End, `end` = the style's index (length 1)
//   4294967292        MoveAnchor, `end` = `start` (length 1)
struct RichtextChunk {
  static constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t kStyleStart = kUnknown - 1;
  static constexpr std::uint32_t kStyleEnd = kUnknown - 2;
  static constexpr std::uint32_t kMoveAnchor = kUnknown - 3;

  std::uint32_t start = 0;
  std::uint32_t end = 0;

  // Requires: start <= end < kMoveAnchor.
  static constexpr RichtextChunk text(std::uint32_t start, std::uint32_t end) { return {start, end}; }
  static constexpr RichtextChunk unknown(std::uint32_t len) { return {kUnknown, len}; }
  static constexpr RichtextChunk style_anchor(std::uint32_t style_index, bool is_start) {
    return {is_start ? kStyleStart : kStyleEnd, style_index};
  }
  static constexpr RichtextChunk move_anchor() { return {kMoveAnchor, kMoveAnchor}; }

  constexpr bool is_text() const { return start < kMoveAnchor; }
  constexpr bool is_unknown() const { return start == kUnknown; }
  constexpr bool is_anchor() const { return start >= kMoveAnchor && start != kUnknown; }

  constexpr std::uint32_t rle_len() const {
    if (is_text()) return end - start;
    if (is_unknown()) return end;
    return 1;
  }

  // The elements from..to (0 when to < from). Requires: the range fits the
  // chunk; an anchor is sliced only whole (length 1).
  RichtextChunk slice(std::uint32_t from, std::uint32_t to) const;
  // Text followed by the text that starts at its end, or Unknown by Unknown.
  bool can_merge(const RichtextChunk& next) const;
  // Appends `next`. Requires: can_merge(next).
  void merge(const RichtextChunk& next);

  friend constexpr bool operator==(const RichtextChunk&, const RichtextChunk&) = default;
};

// Whether a span's elements are in the version shown, and how often deleted.
struct Status {
  bool future = false;
  std::int16_t delete_times = 0;

  constexpr bool is_activated() const { return !future && delete_times == 0; }
  friend constexpr bool operator==(const Status&, const Status&) = default;
};

struct FugueSpan {
  IdFull id;                             // first element
  std::optional<CompactId> real_id;      // id of the op whose content this is
  Status status;                         // in the version the rope shows
  std::optional<Status> diff_status;     // in the version a diff goes to
  std::optional<CompactId> origin_left;  // element left of the first, at insertion
  std::optional<CompactId> origin_right; // first not-future element right of it
  RichtextChunk content;

  std::uint32_t rle_len() const { return content.rle_len(); }
  bool is_activated() const { return status.is_activated(); }
  // The span's elements as an id span (forward).
  IdSpan id_span() const { return IdSpan(id.peer, id.counter, id.counter + static_cast<Counter>(rle_len())); }
  // Whether element `counter` of this peer lies in the span.
  bool contains_id(ID other) const {
    return other.peer == id.peer && other.counter >= id.counter &&
           static_cast<std::int64_t>(other.counter) < static_cast<std::int64_t>(id.counter) + rle_len();
  }
  // The left origin of the element at `offset`.
  std::optional<CompactId> element_origin_left(std::uint32_t offset) const;

  // Whether `next`, placed right after this span, continues it.
  bool can_merge(const FugueSpan& next) const;
  // Appends `next`. Requires: can_merge(next).
  void merge_right(const FugueSpan& next);
  // Prepends `prev`. Requires: prev.can_merge(*this).
  void merge_left(const FugueSpan& prev);
  // The elements from..to as a span of their own. Requires: the range fits.
  FugueSpan slice(std::uint32_t from, std::uint32_t to) const;
  // Keeps 0..offset and returns offset..rle_len.
  FugueSpan split(std::uint32_t offset);
};

// The compact form of an id; a counter of kCounterMax stops the process.
CompactId compact_id(ID id);

void debug_fmt(DebugOut& out, const RichtextChunk& chunk);
void debug_fmt(DebugOut& out, const Status& status);
void debug_fmt(DebugOut& out, const FugueSpan& span);

}  // namespace quib

QUIB_FMT_DEBUG(quib::RichtextChunk);
QUIB_FMT_DEBUG(quib::Status);
QUIB_FMT_DEBUG(quib::FugueSpan);
