// The state of one MovableList container, in two layers: list items
// (positions) in a B-tree, each with the id of the op that created it and,
// while occupied, the id of the element there; and the elements, each with
// its value, the op that last set it and the item it occupies. A move makes
// a new item and points the element at it; the old item stays, empty.
//
// Indexes: an op index counts every item, a user index only occupied ones.
//
// Snapshot body (after the entry header):
//   value   LEB128 count, then the occupied items' values in list order
//   peers   LEB128 count, then each peer as 8 bytes little-endian
//   record  field count 4, each a column group:
//     items     hidden_after (DeltaRle), at_own_item, value_from_creator
//               (BoolRle): a leading record, then one per occupied item
//     item ids  peer index, counter, Lamport - counter (DeltaRle): one row
//               per item, empty ones included
//     moved     peer index, Lamport (DeltaRle): one row per element that is
//               not at its own item
//     value set peer index, Lamport (DeltaRle): one row per element whose
//               value was set after its insert
// Decoding requires each table's columns to be equally long and every table
// to hold exactly the rows its records call for, one value per occupied
// item, peer indexes inside the table, Lamport times that fit 32 bits and
// element ids that are distinct; anything else is a DecodeError and yields
// no state. A value section without a state section after it is the form
// older files kept for an empty list, and reads as one.
//
// The state has no lock; it is used under the document state's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/btree/element.h"
#include "engine/columnar/strategy/rle.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/value.h"
#include "engine/diff/diff.h"
#include "engine/change/op.h"

namespace quib {

struct ListItem {
  std::optional<CompactIdLp> pointed_by;  // the element here; none when empty
  IdFull id;
};

// ListItem { pointed_by: None, id: IdFull { peer: 1, lamport: 4, counter: 3 } }
inline void debug_fmt(DebugOut& out, const ListItem& item) {
  DebugStruct(out, "ListItem").field("pointed_by", item.pointed_by).field("id", item.id).finish();
}

// What the list's B-tree sums per subtree: every item, and the items that
// hold an element.
struct MovableListCache {
  std::int32_t include_dead_len = 0;
  std::int32_t user_len = 0;
  MovableListCache& operator+=(const MovableListCache& o) {
    include_dead_len = wrapping_add(include_dead_len, o.include_dead_len);
    user_len = wrapping_add(user_len, o.user_len);
    return *this;
  }
  friend MovableListCache operator-(const MovableListCache& a, const MovableListCache& b) {
    return MovableListCache{wrapping_sub(a.include_dead_len, b.include_dead_len), wrapping_sub(a.user_len, b.user_len)};
  }
};

// Cache { include_dead_len: 2, user_len: 1 }
inline void debug_fmt(DebugOut& out, const MovableListCache& c) {
  DebugStruct(out, "Cache").field("include_dead_len", c.include_dead_len).field("user_len", c.user_len).finish();
}

struct Element {
  QuibValue value;
  std::optional<IdLp> value_id;  // none: known only from a move
  std::optional<IdLp> pos;       // the item occupied; none: known only from a set
};

enum class ListMeasure : std::uint8_t { User, IncludeDead };

struct LeafIndex;

// The items a move touched (MovableListState::move_element): the item the
// element now occupies, the one it left empty, and whether the new one was
// empty before.
struct MovedElement {
  std::optional<IdLp> new_item;
  std::optional<IdLp> old_item;
  bool new_became_occupied = false;
};

class MovableListState {
 public:
  explicit MovableListState(ContainerIdx idx);
  ~MovableListState();
  MovableListState(MovableListState&&) noexcept;
  MovableListState& operator=(MovableListState&&) noexcept;

  ContainerIdx idx() const { return idx_; }
  // Occupied items.
  std::size_t len() const;
  // Every item, empty ones included.
  std::size_t item_count() const;
  bool is_empty() const { return item_count() == 0 && elements_.empty(); }
  const std::unordered_map<CompactIdLp, Element>& elements() const { return elements_; }

  // Appends an item (decoding); with an element, the element sits there.
  void push_item(IdFull id, std::optional<std::pair<CompactIdLp, Element>> element);
  // The element at a user index; null past the end.
  const Element* element_at(std::size_t user_index) const;
  // The item holding the element at a user index: its op index, its id and
  // the element's id; none past the end.
  struct OccupiedItem {
    std::size_t op_index = 0;
    IdFull item;
    CompactIdLp elem;
  };
  std::optional<OccupiedItem> occupied_item_at(std::size_t user_index) const;
  // The values of the occupied items in list order.
  std::vector<QuibValue> values() const;
  // Calls f with every item in list order and the element occupying it
  // (null for an empty item).
  void for_each_item(const std::function<void(const ListItem&, const Element*)>& f) const;
  QuibValue get_value() const;
  // The item's op or user index; none when the id has no item.
  std::optional<std::size_t> item_position(const IdLp& item, ListMeasure measure) const;
  // The index of the item holding `child`; none when no element holds it.
  std::optional<std::size_t> get_child_index(const ContainerID& child, ListMeasure measure) const;
  // Child containers of the elements, in no particular order.
  std::vector<ContainerID> child_containers() const;

  // Points an element at the item `new_pos` (creating an element known only
  // from this move when absent); the old item is removed with `delete_old`,
  // else left empty.
  MovedElement move_element(const CompactIdLp& elem, const IdLp& new_pos, bool delete_old);
  // The user indexes of a move for an event: (old index, new index), the
  // new one counted with the old item still present.
  std::pair<std::optional<std::size_t>, std::optional<std::size_t>> move_positions(const MovedElement& moved) const;
  // Sets an element's value; the previous value, none for a new element.
  std::optional<QuibValue> set_value(const CompactIdLp& elem, QuibValue value, IdLp value_id);
  // Removes the items at op indexes [start, end) and their elements; the
  // child containers removed go to `removed`.
  void delete_items(std::size_t start, std::size_t end, std::vector<ContainerID>& removed);

  // The local move `mv` stamped `id`: a new item at `to` (one further when
  // moving right, the old item still counted), the element pointed at it,
  // the old item removed. A move retires the position it leaves, as every
  // importing replica's calculator does, so the items stay the positions
  // that later ops of this peer count in.
  MovedElement apply_move(const ListOpContent::Move& mv, const IdFull& id);
  // Applies a local op stamped `id`; returns the child containers it
  // removed or replaced. Requires: a movable-list op.
  std::vector<ContainerID> apply_local_op(const ListOpContent& op, const IdFull& id, const SharedArena& arena);
  // Applies a movable-list delta; in Import mode an element's value and
  // position change only for newer ids.
  void apply_diff(const MovableListInnerDelta& delta, DiffCalcMode mode);
  // The same, returning the List event; values moved within the list are
  // inserted with from_move set. Container values become handles
  // (registered in `arena`).
  EventDiff apply_diff_and_convert(const MovableListInnerDelta& delta, DiffCalcMode mode, const SharedArena& arena);
  // The whole list as one List event of inserts.
  EventDiff to_diff(const SharedArena& arena) const;

  void encode_snapshot(std::vector<std::uint8_t>& out) const;
  // Requires: `value` is a List. A body of more than `max_rows` items (the
  // document's op count, as the loader passes it) fails before it is built.
  static QuibResult<MovableListState> decode_snapshot(ContainerIdx idx, const QuibValue& value,
                                                      std::span<const std::uint8_t> rest,
                                                      std::size_t max_rows = kDefaultMaxColumnValues);

 private:
  LeafIndex insert_item(std::size_t op_index, ListItem item);
  void set_pointed_by(LeafIndex leaf, std::optional<CompactIdLp> elem);
  std::size_t position_of(LeafIndex leaf, ListMeasure measure) const;
  void remove_element(const CompactIdLp& elem);
  // The user index of the item at op index `op_index` (len() at the end).
  std::size_t user_index_at(std::size_t op_index) const;
  // With `event`, the event is composed into it as the diff is applied.
  void apply(const MovableListInnerDelta& delta, DiffCalcMode mode, const SharedArena* arena, ListEventDiff* event);

  // The item tree and the map from item ids to leaves; kept out of this
  // header.
  struct Impl;

  ContainerIdx idx_;
  std::unique_ptr<Impl> impl_;
  std::unordered_map<CompactIdLp, Element> elements_;
  std::unordered_map<ContainerID, CompactIdLp> child_index_;
};

}  // namespace quib
