// The list delta of the internal list diff: retains, runs of inserted
// elements and deletes, applied from position 0 of the old sequence, with
// the push and compose rules the recorders rely on.
//
// Normal form: push never leaves a zero-length item, merges neighbouring
// retains, neighbouring deletes and continuing range inserts, and keeps
// inserts before a trailing delete. Composition relies on that form: push
// nothing of length 0.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/value.h"
#include "engine/change/op.h"

namespace quib {

// One run of inserted list elements: a range of the document's shared value
// list (a placeholder range counts only its length), or one value. Element k
// of the run has the id advanced by k in counter and lamport.
struct SliceWithId {
  std::variant<SliceRange, QuibValue> values;
  std::optional<CompactIdLp> elem_id;  // the element id of a one-element insert
  IdFull id;

  std::uint64_t len() const;
  const SliceRange* range() const { return std::get_if<SliceRange>(&values); }
  friend bool operator==(const SliceWithId&, const SliceWithId&) = default;
};

class SeqDeltaItem {
 public:
  struct Retain {
    std::uint64_t retain = 0;
    friend bool operator==(const Retain&, const Retain&) = default;
  };
  struct Insert {
    SliceWithId insert;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct Delete {
    std::uint64_t del = 0;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  using Variant = std::variant<Retain, Insert, Delete>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  SeqDeltaItem(V v) : v_(std::move(v)) {}
  static SeqDeltaItem retain(std::uint64_t n) { return Retain{n}; }
  static SeqDeltaItem del(std::uint64_t n) { return Delete{n}; }
  static SeqDeltaItem insert(SliceWithId s) { return Insert{std::move(s)}; }

  std::uint64_t len() const;
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  template <class V>
  V* get_if_mut() { return std::get_if<V>(&v_); }
  friend bool operator==(const SeqDeltaItem&, const SeqDeltaItem&) = default;

 private:
  Variant v_;
};

// The payload of the internal list diff.
struct ListRawDiff {
  std::vector<SeqDeltaItem> vec;

  // Appends with normalisation. True when the item was merged into a
  // neighbour, or an insert went before the trailing delete with no insert
  // in front of it; false when it was appended, or placed between an insert
  // and the trailing delete. Requires: item.len() > 0.
  bool push(SeqDeltaItem item);
  // `a` then `b`, both consumed.
  static ListRawDiff compose(ListRawDiff a, ListRawDiff b);

  bool is_empty() const { return vec.empty(); }
  friend bool operator==(const ListRawDiff&, const ListRawDiff&) = default;
};
using SeqDelta = ListRawDiff;

void debug_fmt(DebugOut& out, const SliceWithId& s);
void debug_fmt(DebugOut& out, const SeqDeltaItem& item);
void debug_fmt(DebugOut& out, const ListRawDiff& d);

}  // namespace quib
