// Handles and positions of a BTree that do not depend on the element kind:
// node handles, leaf handles, cursors, path steps and the results of queries
// and cuts. All are plain values, copied freely; none owns anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/btree/bounded_vec.h"
#include "engine/common/assert.h"
#include "engine/common/debug.h"
#include "engine/generational_arena/generational_arena.h"

namespace quib {

// The handle of one leaf in a tree's leaf arena. It names the same element
// for as long as its leaf lives: cutting elements, splitting, merging or
// rebalancing nodes never moves an element to another leaf. A handle of a
// removed leaf is stale and finds nothing, also after the slot is reused.
struct LeafIndex {
  Index index;

  friend constexpr bool operator==(const LeafIndex&, const LeafIndex&) = default;
};

// A node of a tree: a leaf (leaf arena) or an internal node (internal arena).
struct NodeIndex {
  enum class Kind : std::uint8_t { kLeaf, kInternal };

  Kind kind = Kind::kInternal;
  Index index;

  static constexpr NodeIndex leaf(Index i) { return NodeIndex{Kind::kLeaf, i}; }
  static constexpr NodeIndex leaf(LeafIndex i) { return NodeIndex{Kind::kLeaf, i.index}; }
  static constexpr NodeIndex internal(Index i) { return NodeIndex{Kind::kInternal, i}; }

  constexpr bool is_leaf() const { return kind == Kind::kLeaf; }
  constexpr bool is_internal() const { return kind == Kind::kInternal; }

  // The index of a node that must be a leaf / an internal node; the other
  // variant stops the process.
  Index unwrap_leaf() const {
    if (kind != Kind::kLeaf) QUIB_PANIC("unwrap_leaf on internal node");
    return index;
  }
  LeafIndex unwrap_leaf_index() const { return LeafIndex{unwrap_leaf()}; }
  Index unwrap_internal() const {
    if (kind != Kind::kInternal) QUIB_PANIC("unwrap_internal on leaf node");
    return index;
  }

  friend constexpr bool operator==(const NodeIndex&, const NodeIndex&) = default;
};

// A position in the sequence: `offset` units (the element kind's rle_len)
// into the element of `leaf`, from 0 to the element's length inclusive.
struct Cursor {
  LeafIndex leaf;
  std::uint64_t offset = 0;

  friend constexpr bool operator==(const Cursor&, const Cursor&) = default;
};

// The result of a query: the cursor reached, and whether the target fell
// inside an element (false when the search ran past the last child).
struct QueryResult {
  Cursor cursor;
  bool found = false;

  friend constexpr bool operator==(const QueryResult&, const QueryResult&) = default;
};

// One step of a root-to-node path: the node, and its position in its
// parent's children (0 for the root).
struct Idx {
  NodeIndex arena;
  std::uint8_t arr = 0;

  friend constexpr bool operator==(const Idx&, const Idx&) = default;
};

// The deepest tree has 10 levels, the leaf level included.
inline constexpr std::size_t kMaxDepth = 10;
using IdxPath = BoundedVec<Idx, kMaxDepth>;

// Where a cut at a cursor left the boundary (BTree::split_at_cursor).
struct CursorSplit {
  // The internal node whose children hold the boundary: the cursor's leaf's
  // parent after any split of that parent.
  Index parent;
  // The first element at or after the position, at offset 0; none when the
  // position is the end of the whole tree.
  std::optional<Cursor> next;
  // The child just before the cursor's leaf in `parent`; none when the
  // cursor's leaf is the first child.
  std::optional<LeafIndex> left_neighbour;
  // The position in `parent`'s children where an element inserted at the
  // cursor goes.
  std::size_t insert_index = 0;
  // The leaf made for the right part when an element was cut.
  std::optional<LeafIndex> new_leaf;
};

// The result of BTree::insert_at_cursor and BTree::insert: where the new
// content begins, and the leaf that received the right part of an element
// that had to be cut (none when nothing was cut).
struct InsertResult {
  Cursor cursor;
  std::optional<LeafIndex> split_leaf;

  friend constexpr bool operator==(const InsertResult&, const InsertResult&) = default;
};

// The result of BTree::update_leaf.
struct UpdateLeafResult {
  // False when the update emptied the element and its leaf was removed (the
  // LeafIndex passed in is then stale).
  bool leaf_kept = true;
  // The leaves that now hold the new elements, in order.
  BoundedVec<LeafIndex, 2> new_leaves;
};

// One bound of a range iteration.
struct CursorBound {
  enum class Kind : std::uint8_t { kIncluded, kExcluded, kUnbounded };
  Kind kind = Kind::kUnbounded;
  Cursor cursor;

  static constexpr CursorBound included(Cursor c) { return CursorBound{Kind::kIncluded, c}; }
  static constexpr CursorBound excluded(Cursor c) { return CursorBound{Kind::kExcluded, c}; }
  static constexpr CursorBound unbounded() { return CursorBound{}; }
};

enum class CursorOrder : std::int8_t { kLess = -1, kEqual = 0, kGreater = 1 };

// LeafIndex(Index { slot: 0, generation: Generation(1) })
inline void debug_fmt(DebugOut& out, const LeafIndex& leaf) { DebugTuple(out, "LeafIndex").field(leaf.index).finish(); }
// Leaf(Index { .. }) / Internal(Index { .. })
inline void debug_fmt(DebugOut& out, const NodeIndex& node) {
  DebugTuple(out, node.is_leaf() ? "Leaf" : "Internal").field(node.index).finish();
}
inline void debug_fmt(DebugOut& out, const Idx& idx) {
  DebugStruct(out, "Idx").field("arena", idx.arena).field("arr", idx.arr).finish();
}
inline void debug_fmt(DebugOut& out, const Cursor& c) {
  DebugStruct(out, "Cursor").field("leaf", c.leaf).field("offset", c.offset).finish();
}
inline void debug_fmt(DebugOut& out, const QueryResult& q) {
  DebugStruct(out, "QueryResult").field("cursor", q.cursor).field("found", q.found).finish();
}

}  // namespace quib

QUIB_FMT_DEBUG(quib::LeafIndex);
QUIB_FMT_DEBUG(quib::NodeIndex);
QUIB_FMT_DEBUG(quib::Idx);
QUIB_FMT_DEBUG(quib::Cursor);

template <>
struct std::hash<quib::LeafIndex> {
  std::size_t operator()(const quib::LeafIndex& leaf) const noexcept { return std::hash<quib::Index>{}(leaf.index); }
};
template <>
struct std::hash<quib::NodeIndex> {
  std::size_t operator()(const quib::NodeIndex& node) const noexcept {
    return std::hash<quib::Index>{}(node.index) * 2 + (node.is_leaf() ? 1 : 0);
  }
};
template <>
struct std::hash<quib::Cursor> {
  std::size_t operator()(const quib::Cursor& c) const noexcept {
    return std::hash<quib::LeafIndex>{}(c.leaf) ^ (std::hash<std::uint64_t>{}(c.offset) * 0x9e3779b97f4a7c15ull);
  }
};
