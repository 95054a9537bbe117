/*
 * Holds a list as a B-tree with one element per leaf, beside a map from each child container to
 * the leaf that holds it. Local ops and incoming deltas are both reduced to positions and carried
 * out by insert, remove and delete_range, which change the tree and the map together. Reads walk
 * the tree in order or descend by element count. A snapshot is the values followed by a peer table
 * and id columns, and decoding joins the two parts again by row number. A position outside the
 * list trips an assertion, whereas the checks on snapshot bytes return errors.
 */
#include "engine/state/list_state.h"

#include "engine/btree/btree.h"

#include <algorithm>

#include "engine/columnar/records.h"
#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/diff/rope_diff.h"
#include "engine/encoding/compact.h"
#include "engine/encoding/index_register.h"
#include "engine/state/peer_table.h"

namespace quib {

namespace {

// Every element has length 1 and adds 1 to the cache, so a cached sum is both an element count and
// a list position. A leaf index therefore names exactly one element, which child_index_ relies on.
struct ListElemKind {
  using Elem = quib::Elem;
  using Cache = std::uint64_t;  // elements below
  static std::uint64_t rle_len(const Elem&) { return 1; }
  static Cache element_cache(const Elem&) { return 1; }
};

}  // namespace

struct ListState::Impl {
  BTree<ListElemKind> tree_;
  // Holds only elements whose value is a container. An insert writes just its own entry, so the
  // leaf indices of the other elements must stay valid while the tree changes.
  std::unordered_map<ContainerID, LeafIndex> child_index_;
};

ListState::ListState(ContainerIdx idx) : idx_(idx), impl_(std::make_unique<Impl>()) {}
// The destructor and the moves are defaulted here because Impl is a complete type only in this
// file.
ListState::~ListState() = default;
ListState::ListState(ListState&&) noexcept = default;
ListState& ListState::operator=(ListState&&) noexcept = default;

std::size_t ListState::len() const { return static_cast<std::size_t>(impl_->tree_.total_cache()); }

// Returns null at or past the end. The pointer refers to the element inside the tree, so it must
// not be kept across a change to the list.
const Elem* ListState::get(std::size_t index) const {
  if (index >= len()) return nullptr;
  auto q = impl_->tree_.query_len(index);
  return q ? impl_->tree_.get_elem(q->cursor.leaf) : nullptr;
}

void ListState::for_each(const std::function<void(const Elem&)>& f) const {
  for (const Elem& e : impl_->tree_.iter()) f(e);
}

void list_event_new_children(const EventDiff& event, std::vector<ContainerIdx>& out) {
  const ListDelta* list = list_delta_of(event);
  if (!list) return;
  for (const ListDeltaItem& item : list->iter()) {
    const auto* insert = item.as_replace();
    // An insert that comes from a move carries a container the list already had, so it is not
    // reported as new.
    if (!insert || insert->attr.from_move) continue;
    for (const ValueOrHandler& v : insert->value) {
      if (const ContainerHandle* h = v.as_handler()) out.push_back(h->idx);
    }
  }
}

namespace {

QuibError corrupt(std::string_view what) { return QuibError::DecodeError{fmt::format("Decode list state failed: {}", what)}; }

// [start, end) of a local delete: forward from pos, or backward ending at it.
std::pair<std::uint64_t, std::uint64_t> delete_range_of(const DeleteSpan& span) {
  // A positive length runs forward: pos 5 with length 3 gives [5, 8).
  if (span.signed_len > 0) {
    return {static_cast<std::uint64_t>(span.pos), static_cast<std::uint64_t>(span.pos + span.signed_len)};
  }
  // A negative length ends at pos and includes it: pos 7 with length -3 gives 7 - 3 + 1 = 5 and 7
  // + 1 = 8, the same [5, 8).
  return {static_cast<std::uint64_t>(span.pos + span.signed_len + 1), static_cast<std::uint64_t>(span.pos + 1)};
}

}  // namespace

// An insert either names a range of arena values or holds a single value itself. For a range, the
// count must match exactly, because callers advance their position and the ids by the number of
// values returned.
std::vector<QuibValue> values_of(const SliceWithId& insert, const SharedArena& arena) {
  if (const SliceRange* range = insert.range()) {
    QUIB_ASSERT_MSG(!range->is_placeholder(), "a list diff inserts values it does not carry");
    std::vector<QuibValue> values = arena.get_values(*range);
    QUIB_ASSERT_MSG(values.size() == range->len(), "a list diff inserts values past the arena's end");
    return values;
  }
  return {std::get<QuibValue>(insert.values)};
}

void ListState::insert(std::size_t index, QuibValue value, IdFull id) {
  QUIB_ASSERT_MSG(index <= len(), "Index {} out of range. The length is {}", index, len());
  const ContainerID* child = value.as_container();
  // Copied before the value is moved into the tree, since `child` points into `value`.
  std::optional<ContainerID> child_id = child ? std::optional(*child) : std::nullopt;
  LeafIndex leaf;
  // Appending needs no descent by position; any other index is looked up first and the element
  // goes in at that cursor.
  if (index == len()) {
    leaf = impl_->tree_.push(Elem{std::move(value), id}).leaf;
  } else {
    auto q = impl_->tree_.query_len(index);
    leaf = impl_->tree_.insert_at_cursor(q->cursor, Elem{std::move(value), id}).cursor.leaf;
  }
  if (child_id) impl_->child_index_[*child_id] = leaf;
}

// Gives consecutive ids to consecutive values and leaves `id` one step past the last one used.
// With three values at index 4, they land at 4, 5 and 6 and `id` has advanced by three.
void ListState::insert_batch(std::size_t index, std::span<const QuibValue> values, IdFull& id) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    insert(index + k, values[k], id);
    id = id.inc(1);
  }
}

QuibValue ListState::remove(std::size_t index) {
  QUIB_ASSERT_MSG(index < len(), "Index {} out of range. The length is {}", index, len());
  auto q = impl_->tree_.query_len(index);
  std::optional<Elem> gone = impl_->tree_.remove_leaf(q->cursor.leaf);
  QUIB_ASSERT_MSG(gone.has_value(), "a list element found by position has no leaf");
  // The map entry goes before the value is moved out, because `child` points into it.
  if (const ContainerID* child = gone->v.as_container()) impl_->child_index_.erase(*child);
  return std::move(gone->v);
}

// Removes [start, end) and appends the containers it held to `removed`, in list order; `removed`
// may be null when the caller has no use for them. An empty range changes nothing.
void ListState::delete_range(std::size_t start, std::size_t end, std::vector<ContainerID>* removed) {
  QUIB_ASSERT_MSG(start <= end && end <= len(), "Index {} out of range. The length is {}", end, len());
  if (start == end) return;
  // A single element takes the shorter way through remove, with one lookup instead of the two that
  // a drain needs.
  if (end - start == 1) {
    QuibValue v = remove(start);
    if (const ContainerID* child = v.as_container(); child && removed) removed->push_back(*child);
    return;
  }
  auto drain = impl_->tree_.drain(impl_->tree_.query_len(start), impl_->tree_.query_len(end));
  QUIB_ASSERT_MSG(drain.has_value(), "a list range inside the list does not drain");
  // The drain is run to its end so that every removed child also loses its map entry, which would
  // otherwise name a leaf that is gone.
  while (std::optional<Elem> e = drain->next()) {
    if (const ContainerID* child = e->v.as_container()) {
      impl_->child_index_.erase(*child);
      if (removed) removed->push_back(*child);
    }
  }
}

std::vector<QuibValue> ListState::values() const {
  std::vector<QuibValue> out;
  out.reserve(len());
  for (const Elem& e : impl_->tree_.iter()) out.push_back(e.v);
  return out;
}

QuibValue ListState::get_value() const { return QuibValue::from_list(values()); }

// Returns the containers a delete took out of the list; an insert returns none. The id is copied
// because insert_batch advances the one it is given.
std::vector<ContainerID> ListState::apply_local_op(const ListOpContent& op, const IdFull& id, const SharedArena& arena) {
  if (const auto* ins = op.get_if<ListOpContent::Insert>()) {
    QUIB_ASSERT_MSG(!ins->slice.is_placeholder(), "a local list insert carries no values");
    std::vector<QuibValue> values = arena.get_values(ins->slice);
    IdFull next = id;
    insert_batch(static_cast<std::size_t>(ins->pos), values, next);
    return {};
  }
  const auto* del = op.get_if<ListOpContent::Delete>();
  QUIB_ASSERT_MSG(del != nullptr, "internal error: entered unreachable code");
  auto [start, end] = delete_range_of(del->span.span);
  std::vector<ContainerID> removed;
  delete_range(static_cast<std::size_t>(start), static_cast<std::size_t>(end), &removed);
  return removed;
}

// `pos` counts in the list as already changed, so retains and inserts advance it and deletes do
// not. On [a, b, c], retain 1, insert x, delete 1 moves `pos` to 1, then 2, and removes b there,
// leaving [a, x, c]. An insert or delete past the end would hit the assertions below, which is why
// AppState::check_diffs_fit measures deltas against the list beforehand.
void ListState::apply_diff(const SeqDelta& delta, const SharedArena& arena) {
  std::size_t pos = 0;
  for (const SeqDeltaItem& item : delta.vec) {
    if (const auto* r = item.get_if<SeqDeltaItem::Retain>()) {
      pos += static_cast<std::size_t>(r->retain);
    } else if (const auto* ins = item.get_if<SeqDeltaItem::Insert>()) {
      std::vector<QuibValue> values = values_of(ins->insert, arena);
      IdFull id = ins->insert.id;
      insert_batch(pos, values, id);
      pos += values.size();
    } else if (const auto* del = item.get_if<SeqDeltaItem::Delete>()) {
      delete_range(pos, pos + static_cast<std::size_t>(del->del), nullptr);
    }
  }
}

// Makes the same changes as apply_diff and records each item in the event as it goes, so both must
// treat `pos` alike. The values are resolved once and serve both the event and the state.
EventDiff ListState::apply_diff_and_convert(const SeqDelta& delta, const SharedArena& arena) {
  ListDeltaBuilder event;
  std::size_t pos = 0;
  for (const SeqDeltaItem& item : delta.vec) {
    if (const auto* r = item.get_if<SeqDeltaItem::Retain>()) {
      event = std::move(event).retain(r->retain);
      pos += static_cast<std::size_t>(r->retain);
    } else if (const auto* ins = item.get_if<SeqDeltaItem::Insert>()) {
      std::vector<QuibValue> values = values_of(ins->insert, arena);
      event = insert_many(std::move(event), values, ListDeltaMeta{}, arena);
      IdFull id = ins->insert.id;
      insert_batch(pos, values, id);
      pos += values.size();
    } else if (const auto* del = item.get_if<SeqDeltaItem::Delete>()) {
      delete_range(pos, pos + static_cast<std::size_t>(del->del), nullptr);
      event = std::move(event).delete_(del->del);
    }
  }
  return make_event_list_diff(std::move(event).build());
}

EventDiff ListState::to_diff(const SharedArena& arena) const {
  std::vector<QuibValue> all = values();
  return make_event_list_diff(list_delta_from_values(all, arena));
}

std::optional<std::size_t> ListState::get_child_index(const ContainerID& child) const {
  auto it = impl_->child_index_.find(child);
  if (it == impl_->child_index_.end()) return std::nullopt;
  const Elem* e = impl_->tree_.get_elem(it->second);
  // The leaf is trusted only if it still holds this very container; otherwise the child counts as
  // absent.
  if (!e || !e->v.as_container() || *e->v.as_container() != child) return std::nullopt;
  std::uint64_t before = 0;
  // Sums the element counts that stand before the leaf, which is the child's position, without
  // walking the list.
  impl_->tree_.leaf_position(it->second, before, [](std::uint64_t& n, const std::uint64_t& c) { n += c; });
  return static_cast<std::size_t>(before);
}

std::vector<ContainerID> ListState::child_containers() const {
  std::vector<ContainerID> out;
  // The map tells cheaply that there are no children; when there are some, the tree is walked so
  // that they come out in list order.
  if (impl_->child_index_.empty()) return out;
  for (const Elem& e : impl_->tree_.iter()) {
    if (const ContainerID* child = e.v.as_container()) out.push_back(*child);
  }
  return out;
}

void encode_list_value(std::vector<std::uint8_t>& out, std::span<const QuibValue> values) {
  write_varint_u64(out, values.size());
  for (const QuibValue& v : values) serialize_value(out, v);
}

// One walk writes the values and collects the id rows. Peers get their index at first sight during
// that walk, so the peer table can only be written after it, ahead of the columns that refer to
// it.
void ListState::encode_snapshot(std::vector<std::uint8_t>& out) const {
  write_varint_u64(out, len());
  IndexRegister<std::uint64_t> peers;
  std::vector<ListIdRow> rows;
  rows.reserve(len());
  for (const Elem& e : impl_->tree_.iter()) {
    serialize_value(out, e.v);
    // The row stores the lamport as its distance from the counter: lamport 12 with counter 5 gives
    // 7. The subtraction is unsigned and then read as signed, so lamport 3 with counter 5 gives
    // -2.
    rows.push_back(ListIdRow{peers.register_value(e.id.peer), e.id.counter,
                             static_cast<std::int32_t>(e.id.lamport - static_cast<std::uint32_t>(e.id.counter))});
  }
  write_peer_table(out, peers.items());
  write_varint_u64(out, 1);
  encode_list_state_columns(rows, out);
}

// `value` is the already decoded value section and must be a list; `rest` is what follows it,
// starting at the peer table. Row i supplies the id of values[i].
QuibResult<ListState> ListState::decode_snapshot(ContainerIdx idx, const QuibValue& value,
                                                 std::span<const std::uint8_t> rest) {
  const QuibListValue* list = value.as_list();
  QUIB_ASSERT_MSG(list != nullptr, "internal error: entered unreachable code");
  const QuibValueList& values = list->get();
  ListState state(idx);
  // Older files kept only an empty value section for a list never edited.
  if (rest.empty() && values.empty()) return state;

  ColumnCursor cursor(rest);
  auto peers = read_peer_table(cursor);
  if (!peers) return std::unexpected(corrupt("peer table"));
  // The rows follow the shortest id column; values past the last row have no id and are not part of the
  // state, which is how every peer reads such a body. A longer column is read only as far as the input
  // could hold one row per byte, so a claimed run cannot drive the allocation.
  auto rows = decode_list_ids_record(cursor, values.size() + rest.size());
  if (!rows) return std::unexpected(rows.error().to_quib_error());
  // Each row indexes `values` below, so there may be fewer rows than values but not more.
  if (rows->size() > values.size()) return std::unexpected(corrupt("more ids than values"));

  std::vector<Elem> elems;
  elems.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const ListIdRow& row = (*rows)[i];
    if (row.peer_index >= peers->size()) return std::unexpected(corrupt("peer index out of range"));
    // Added in 64 bits so that a bad offset shows up as out of range instead of wrapping: counter
    // 5 with offset -2 gives 3, while counter 1 with offset -2 gives -1 and is refused.
    std::int64_t lamport = static_cast<std::int64_t>(row.counter) + row.lamport_offset;
    if (lamport < 0 || lamport > 0xFFFFFFFFll) return std::unexpected(corrupt("Lamport time out of range"));
    elems.push_back(Elem{values[i], IdFull((*peers)[row.peer_index], static_cast<Lamport>(lamport), row.counter)});
  }
  state.impl_->tree_ = BTree<ListElemKind>::from_elems(std::move(elems));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (const ContainerID* child = values[i].as_container()) {
      state.impl_->child_index_[*child] = state.impl_->tree_.query_len(i)->cursor.leaf;
    }
  }
  return state;
}

}  // namespace quib
