// ListDelta: the delta rope over lists and movable lists, the form of their
// events. A value is an ArrayVec of at most 8 ValueOrHandlers held inline in
// its item, so list items need no allocation of their own; a longer run of
// values becomes a chain of Replace items of 8 values each. Attributes are
// ListDeltaMeta { from_move }.
#pragma once

#include <cstdint>
#include <span>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/debug.h"
#include "engine/common/value.h"
#include "engine/common/value_or_handler.h"
#include "engine/delta/array_vec.h"
#include "engine/delta/delta_item.h"
#include "engine/delta/delta_rope.h"

namespace quib {

inline constexpr std::size_t kListDeltaValues = 8;
using ListDeltaValues = ArrayVec<ValueOrHandler, kListDeltaValues>;

struct ListDeltaMeta {
  // The values arrive by a move of a movable list.
  bool from_move = false;
  friend bool operator==(const ListDeltaMeta&, const ListDeltaMeta&) = default;
};

template <>
struct DeltaValueTraits<ListDeltaValues> {
  static std::uint64_t len(const ListDeltaValues& v) { return v.size(); }
  static bool can_merge(const ListDeltaValues& v, const ListDeltaValues& next) {
    return v.size() + next.size() <= kListDeltaValues;
  }
  static void merge(ListDeltaValues& v, const ListDeltaValues& next) { v.extend_from_slice(next); }
  static ListDeltaValues split(ListDeltaValues& v, std::uint64_t at) { return v.split_off(static_cast<std::size_t>(at)); }
  static bool try_insert(ListDeltaValues& v, std::uint64_t at, const ListDeltaValues& other) {
    if (v.size() + other.size() > kListDeltaValues) return false;
    v.insert_from(static_cast<std::size_t>(at), ListDeltaValues(other));
    return true;
  }
  static ListDeltaValues make_default() { return ListDeltaValues(); }
};

template <>
struct DeltaAttrTraits<ListDeltaMeta> {
  static bool is_noop(const ListDeltaMeta& later) { return !later.from_move; }
  static void compose(ListDeltaMeta& a, const ListDeltaMeta& later) { a.from_move = a.from_move || later.from_move; }
};

using ListDeltaItem = DeltaItem<ListDeltaValues, ListDeltaMeta>;
using ListDelta = DeltaRope<ListDeltaValues, ListDeltaMeta>;
using ListDeltaBuilder = DeltaRopeBuilder<ListDeltaValues, ListDeltaMeta>;

// A value as a list event carries it: a container value becomes the handle
// of that child container, registered in `arena`; any other value stays.
ValueOrHandler to_value_or_handler(QuibValue value, const SharedArena& arena);

// A rope that inserts `values` in order: gathered into arrays of 8, each
// full array and then the last non-empty one appended by push as Replace {
// array, from_move false, 0 }. Container values are registered in `arena`.
ListDelta list_delta_from_values(std::span<const QuibValue> values, const SharedArena& arena);

// Appends `values` to the builder with `attr` through insert(), one array of
// 8 at a time and then the remainder. Container values are registered in
// `arena`.
[[nodiscard]] ListDeltaBuilder insert_many(ListDeltaBuilder builder, std::span<const QuibValue> values, ListDeltaMeta attr,
                               const SharedArena& arena);

// ListDeltaMeta { from_move: false }
void debug_fmt(DebugOut& out, const ListDeltaMeta& meta);

}  // namespace quib
