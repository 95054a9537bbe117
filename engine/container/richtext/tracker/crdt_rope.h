// CrdtRope: every element a tracker has seen, in document order, as Fugue
// spans in a B-tree whose cache counts visible elements (`len`), spans
// carrying a diff status (`changed_num`) and elements that are not future
// (`present_len`, deleted ones included).
//
// Nothing is removed: a delete marks spans deleted, and spans whose insert is
// not in the shown version are future. A new span records the elements left
// and right of its insertion point (its origins); concurrent spans at one
// place are ordered by their origins, their right parents and, last, by
// ascending peer id, so every replica builds the same order whatever order
// the ops arrive in.
//
// Positions are visible element counts of the shown version. The rope trusts
// them: its owner (Tracker) checks ops' ranges against visible_len() first.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/common/id.h"
#include "engine/container/richtext/fugue_span.h"
#include "engine/container/richtext/tracker/id_to_cursor.h"

namespace quib {

struct CrdtRopeCache {
  std::int32_t len = 0;          // visible elements
  std::int32_t changed_num = 0;  // spans with a diff status
  std::int32_t present_len = 0;  // elements whose insert is in the shown version

  CrdtRopeCache& operator+=(const CrdtRopeCache& o) {
    len = wrapping_add(len, o.len);
    changed_num = wrapping_add(changed_num, o.changed_num);
    present_len = wrapping_add(present_len, o.present_len);
    return *this;
  }
  friend CrdtRopeCache operator-(const CrdtRopeCache& a, const CrdtRopeCache& b) {
    return CrdtRopeCache{wrapping_sub(a.len, b.len), wrapping_sub(a.changed_num, b.changed_num),
                         wrapping_sub(a.present_len, b.present_len)};
  }
  friend bool operator==(const CrdtRopeCache&, const CrdtRopeCache&) = default;
};

void debug_fmt(DebugOut& out, const CrdtRopeCache& cache);

struct FugueSpanKind {
  using Elem = FugueSpan;
  using Cache = CrdtRopeCache;

  static std::uint64_t rle_len(const FugueSpan& s) { return s.rle_len(); }
  static Cache element_cache(const FugueSpan& s) {
    return Cache{s.is_activated() ? static_cast<std::int32_t>(s.rle_len()) : 0, s.diff_status ? 1 : 0,
                 s.status.future ? 0 : static_cast<std::int32_t>(s.rle_len())};
  }
  static std::int32_t cache_len(const Cache& c) { return c.len; }
  static bool can_merge(const FugueSpan& a, const FugueSpan& b) { return a.can_merge(b); }
  static void merge_right(FugueSpan& a, FugueSpan&& b) { a.merge_right(b); }
  static void merge_left(FugueSpan& a, FugueSpan&& b) { a.merge_left(b); }
  static FugueSpan split_at(FugueSpan& s, std::uint64_t at) { return s.split(static_cast<std::uint32_t>(at)); }
};

enum class FutureChange : std::uint8_t { kClear, kSet, kKeep };

// One status change for the elements of `id_span` (rope ids, either
// direction) inside the span of `leaf`.
struct SpanStatusUpdate {
  LeafIndex leaf;
  IdSpan id_span;
  std::int16_t delete_times_change = 0;
  FutureChange future_change = FutureChange::kKeep;
};

class CrdtRope {
 public:
  using Tree = BTree<FugueSpanKind>;

  struct InsertResult {
    LeafIndex leaf;                   // holds the new span
    FugueSpan span;                   // as inserted, origins filled in
    std::optional<LeafIndex> split;   // the right part of a span cut at the insertion point
  };

  CrdtRope() = default;
  CrdtRope(const CrdtRope&) = delete;
  CrdtRope& operator=(const CrdtRope&) = delete;

  // Appends a span as it is (the tracker's placeholder).
  LeafIndex push(FugueSpan span) {
    typing_.reset();
    return tree_.push(std::move(span)).leaf;
  }

  // Places `span` (origins empty) at visible position `pos`, finding right
  // origins' leaves through `ids`. Requires: pos <= visible_len().
  InsertResult insert(std::uint32_t pos, FugueSpan span, const IdToCursor& ids);

  // Marks the visible elements pos..pos+len deleted; spans without a real id
  // take consecutive ids from `start_id`. Appends the id span of every span
  // it deletes, before the change and in the order processed (a reversed
  // delete goes from the last position to the first), to `deleted`, and the
  // leaves made by cutting spans to `new_leaves`.
  // Requires: pos + len <= visible_len().
  void del(ID start_id, std::uint32_t pos, std::uint32_t len, bool reversed, std::vector<IdSpan>& deleted,
           std::vector<LeafIndex>& new_leaves);

  // Applies the updates to the spans' statuses, or to their diff statuses
  // when `as_diff_target`. Returns the leaves made by cutting spans.
  std::vector<LeafIndex> apply_updates(std::vector<SpanStatusUpdate>& updates, bool as_diff_target);

  // Clears every diff status, visiting only marked subtrees.
  void clear_diff_marks();
  // Makes every diff status the span's status and clears it, visiting only
  // marked subtrees.
  void adopt_diff_marks();

  std::uint32_t visible_len() const { return static_cast<std::uint32_t>(tree_.total_cache().len); }
  // Requires: `leaf` is live.
  const FugueSpan& span(LeafIndex leaf) const;
  const Tree& tree() const { return tree_; }
  // Calls f(const FugueSpan&) for every span in document order.
  template <class F>
  void for_each_span(F&& f) const {
    for (const FugueSpan& s : tree_.iter()) f(s);
  }

 private:
  void del_range(ID start_id, std::uint32_t pos, std::uint32_t len, std::vector<IdSpan>& deleted,
                 std::vector<LeafIndex>& new_leaves);
  // The first leaf after `leaf` whose span is not future; none when every
  // later span is.
  std::optional<LeafIndex> next_present_leaf(LeafIndex leaf) const;

  // Where the last insert ended, while nothing else has changed the rope:
  // visible position `end` lies just after the last element of `leaf`, which
  // is visible. Text is mostly typed forwards, and the next insert then
  // starts there without a search from the root.
  struct Typing {
    LeafIndex leaf;
    std::uint32_t end = 0;
  };

  Tree tree_;
  std::optional<Typing> typing_;
};

}  // namespace quib
