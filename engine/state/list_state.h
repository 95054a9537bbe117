// The state of one List container: its elements in list order, each a value
// with the id of the op that inserted it, in a B-tree that counts elements,
// and an index from each child container to the leaf that holds it.
//
// Snapshot body (after the entry header):
//   value   LEB128 count n, then n serialised values, in list order
//   peers   LEB128 count, then each peer as 8 bytes little-endian, in order
//           of first appearance
//   ids     field count 1, column count 3, then three DeltaRle columns (each
//           LEB128 length and bytes): peer index, counter, Lamport - counter;
//           row i is the id of element i
// Decoding requires the three columns to hold one row per value, every peer
// index to point into the table and every Lamport to fit 32 bits; anything
// else is a DecodeError and yields no state. A value section with no state
// section after it is the form older files kept for an empty list, and
// reads as one.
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
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/value.h"
#include "engine/common/state_diff.h"
#include "engine/diff/seq_delta.h"
#include "engine/change/op.h"

namespace quib {

struct Elem {
  QuibValue v;
  IdFull id;
};

// Elem { v: I64(1), id: IdFull { peer: 1, lamport: 4, counter: 3 } }
inline void debug_fmt(DebugOut& out, const Elem& e) {
  DebugStruct(out, "Elem").field("v", e.v).field("id", e.id).finish();
}

class ListState {
 public:
  explicit ListState(ContainerIdx idx);
  ~ListState();
  ListState(ListState&&) noexcept;
  ListState& operator=(ListState&&) noexcept;

  ContainerIdx idx() const { return idx_; }
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }

  // Puts one element at `index`. Requires: index <= len() (the process
  // stops otherwise).
  void insert(std::size_t index, QuibValue value, IdFull id);
  // Puts values at index, index + 1, ...; `id` names the first and ends
  // advanced past the last.
  void insert_batch(std::size_t index, std::span<const QuibValue> values, IdFull& id);
  // Removes the element at `index` and returns its value.
  // Requires: index < len().
  QuibValue remove(std::size_t index);
  // Removes [start, end); child containers removed go to `removed` when
  // given. Requires: start <= end <= len().
  void delete_range(std::size_t start, std::size_t end, std::vector<ContainerID>* removed);

  // Every value in list order.
  std::vector<QuibValue> values() const;
  QuibValue get_value() const;
  // The element at `index`; null past the end.
  const Elem* get(std::size_t index) const;
  // The elements in list order.
  void for_each(const std::function<void(const Elem&)>& f) const;

  // Applies a local insert or delete stamped `id`; returns the child
  // containers a delete removed. Requires: a list insert or delete.
  std::vector<ContainerID> apply_local_op(const ListOpContent& op, const IdFull& id, const SharedArena& arena);
  // Applies a list delta whose inserts hold arena ranges or values.
  void apply_diff(const SeqDelta& delta, const SharedArena& arena);
  // The same, returning the List event: container values become handles
  // (registered in `arena`), inserts come 8 values to an item.
  EventDiff apply_diff_and_convert(const SeqDelta& delta, const SharedArena& arena);
  // The whole list as one List event of inserts.
  EventDiff to_diff(const SharedArena& arena) const;

  // The position of the element holding `child`; none when no live element
  // holds it.
  std::optional<std::size_t> get_child_index(const ContainerID& child) const;
  // Child containers of the elements, in list order.
  std::vector<ContainerID> child_containers() const;

  void encode_snapshot(std::vector<std::uint8_t>& out) const;
  // Rebuilds a state from the list value (the value section, already read)
  // and the state section. Requires: `value` is a List.
  static QuibResult<ListState> decode_snapshot(ContainerIdx idx, const QuibValue& value,
                                               std::span<const std::uint8_t> rest);

 private:
  // The element tree and the child index; kept out of this header.
  struct Impl;

  ContainerIdx idx_;
  std::unique_ptr<Impl> impl_;
};

// Writes a list's value section: count, then the serialised values.
void encode_list_value(std::vector<std::uint8_t>& out, std::span<const QuibValue> values);

// Adds the containers that the inserts of a List event bring in (values
// moved within a movable list excepted) to `out`. Nothing for another event.
void list_event_new_children(const EventDiff& event, std::vector<ContainerIdx>& out);

// The values of a list delta's insert: the arena's values of its range, or
// the value it holds. Requires: not a placeholder range.
std::vector<QuibValue> values_of(const SliceWithId& insert, const SharedArena& arena);

}  // namespace quib
