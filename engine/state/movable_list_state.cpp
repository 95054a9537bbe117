/*
 * Keeps a movable list as two linked structures: a tree of items, which are positions that may be
 * empty, and a table of elements, which hold the values. An item's pointed_by names its element,
 * the element's pos names its item, and id_to_list_leaf_ leads from an item id to its leaf.
 * Indexes come in two measures, all items (IncludeDead) or occupied ones (User). Local ops and
 * diffs share insert_item, move_element and set_value to edit the links; apply runs deletions,
 * then item inserts, then element updates. Snapshots store the links as tables in item order.
 */
#include "engine/state/movable_list_state.h"

#include "engine/btree/btree.h"
#include "engine/delta/list_delta.h"

#include <algorithm>

#include "engine/columnar/columnar_internal.h"
#include "engine/columnar/strategy/rle.h"
#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/diff/rope_diff.h"
#include "engine/encoding/compact.h"
#include "engine/encoding/index_register.h"
#include "engine/state/list_state.h"
#include "engine/state/peer_table.h"

namespace quib {

namespace {

// Tells the tree how to measure an item: each counts 1 towards the IncludeDead length, and 1
// towards the User length as well if an element points at it. Three items with the middle one
// empty give item_count() 3 and len() 2.
struct ListItemKind {
  using Elem = ListItem;
  using Cache = MovableListCache;
  static std::uint64_t rle_len(const ListItem&) { return 1; }
  static Cache element_cache(const ListItem& item) { return Cache{1, item.pointed_by ? 1 : 0}; }
};

}  // namespace

struct MovableListState::Impl {
  BTree<ListItemKind> list_;
  // Entries are written when an item goes in and not refreshed later, which relies on a leaf index
  // staying the same while other items come and go.
  std::unordered_map<IdLp, LeafIndex> id_to_list_leaf_;
};

MovableListState::MovableListState(ContainerIdx idx) : idx_(idx), impl_(std::make_unique<Impl>()) {}
// Defined here because destroying or moving impl_ needs the complete Impl. A moved-from state has
// a null impl_, so len() must not be called on it.
MovableListState::~MovableListState() = default;
MovableListState::MovableListState(MovableListState&&) noexcept = default;
MovableListState& MovableListState::operator=(MovableListState&&) noexcept = default;

std::size_t MovableListState::len() const { return static_cast<std::size_t>(impl_->list_.total_cache().user_len); }
std::size_t MovableListState::item_count() const {
  return static_cast<std::size_t>(impl_->list_.total_cache().include_dead_len);
}

namespace {

QuibError corrupt(std::string_view what) {
  return QuibError::DecodeError{fmt::format("Decode movable list state failed: {}", what)};
}

struct MeasureLen {
  ListMeasure measure;
  std::int32_t operator()(const MovableListCache& c) const {
    return measure == ListMeasure::User ? c.user_len : c.include_dead_len;
  }
};

std::optional<QueryResult> query(const BTree<ListItemKind>& tree, std::size_t target, ListMeasure measure) {
  LengthFinder<ListItemKind, MeasureLen> finder(target, MeasureLen{measure});
  return tree.query(finder);
}

// Lamport decides and the peer breaks ties: (Lamport 5, peer 1) is greater than (4, 9). Equal ids
// are not greater, so under Import an id already stored is not applied again.
bool idlp_greater(const IdLp& a, const IdLp& b) { return a.lamport != b.lamport ? a.lamport > b.lamport : a.peer > b.peer; }

}  // namespace

// Sums the chosen length of everything before the leaf, the leaf itself left out. In [A, empty, B]
// B is at 2 by IncludeDead and at 1 by User.
std::size_t MovableListState::position_of(LeafIndex leaf, ListMeasure measure) const {
  std::int64_t before = 0;
  impl_->list_.leaf_position(leaf, before, [&](std::int64_t& n, const MovableListCache& c) { n += MeasureLen{measure}(c); });
  return static_cast<std::size_t>(before);
}

// Adds an item without touching elements_; linking it to an element is the caller's part. op_index
// counts empty items too, and equal to item_count() it appends, since no item stands there for a
// query to find.
LeafIndex MovableListState::insert_item(std::size_t op_index, ListItem item) {
  QUIB_ASSERT_MSG(op_index <= item_count(), "Index {} out of range. The length is {}", op_index, item_count());
  IdLp key = item.id.idlp();
  LeafIndex leaf;
  if (op_index == item_count()) {
    leaf = impl_->list_.push(std::move(item)).leaf;
  } else {
    leaf = impl_->list_.insert_at_cursor(query(impl_->list_, op_index, ListMeasure::IncludeDead)->cursor, std::move(item)).cursor.leaf;
  }
  impl_->id_to_list_leaf_[key] = leaf;
  return leaf;
}

// Changes the item's side of the link alone; move_element writes the element's pos. The edit goes
// through update_leaf because pointed_by decides the item's User length, which the tree's cached
// totals have to follow.
void MovableListState::set_pointed_by(LeafIndex leaf, std::optional<CompactIdLp> elem) {
  impl_->list_.update_leaf(leaf, [&](ListItem& item) {
    item.pointed_by = elem;
    return LeafUpdate<ListItem>{true, std::nullopt, std::nullopt};
  });
}

// Appends the next item while a snapshot is rebuilt, empty when no element is given. The caller
// must have ruled out repeated ids: both tables overwrite on a duplicate, which would leave an
// older item in the tree that its id no longer finds.
void MovableListState::push_item(IdFull id, std::optional<std::pair<CompactIdLp, Element>> element) {
  ListItem item{std::nullopt, id};
  if (element) {
    if (const ContainerID* child = element->second.value.as_container()) child_index_.insert_or_assign(*child, element->first);
    element->second.pos = id.idlp();
    item.pointed_by = element->first;
    elements_.insert_or_assign(element->first, std::move(element->second));
  }
  IdLp key = id.idlp();
  impl_->id_to_list_leaf_[key] = impl_->list_.push(std::move(item)).leaf;
}

const Element* MovableListState::element_at(std::size_t user_index) const {
  if (user_index >= len()) return nullptr;
  auto q = query(impl_->list_, user_index, ListMeasure::User);
  const ListItem* item = q ? impl_->list_.get_elem(q->cursor.leaf) : nullptr;
  if (!item || !item->pointed_by) return nullptr;
  auto it = elements_.find(*item->pointed_by);
  return it == elements_.end() ? nullptr : &it->second;
}

// Turns a user index into a position among all items: in [A, empty, B] user index 1 gives position
// 2 with the ids of B's item and element.
std::optional<MovableListState::OccupiedItem> MovableListState::occupied_item_at(std::size_t user_index) const {
  if (user_index >= len()) return std::nullopt;
  auto q = query(impl_->list_, user_index, ListMeasure::User);
  if (!q) return std::nullopt;
  const ListItem* item = impl_->list_.get_elem(q->cursor.leaf);
  QUIB_ASSERT_MSG(item && item->pointed_by, "the item found at a user index must hold an element");
  return OccupiedItem{position_of(q->cursor.leaf, ListMeasure::IncludeDead), item->id, *item->pointed_by};
}

std::vector<QuibValue> MovableListState::values() const {
  std::vector<QuibValue> out;
  out.reserve(len());
  for (const ListItem& item : impl_->list_.iter()) {
    if (!item.pointed_by) continue;
    auto it = elements_.find(*item.pointed_by);
    QUIB_ASSERT_MSG(it != elements_.end(), "no entry found for key");
    out.push_back(it->second.value);
  }
  return out;
}

QuibValue MovableListState::get_value() const { return QuibValue::from_list(values()); }

std::optional<std::size_t> MovableListState::item_position(const IdLp& item, ListMeasure measure) const {
  auto it = impl_->id_to_list_leaf_.find(item);
  if (it == impl_->id_to_list_leaf_.end()) return std::nullopt;
  return position_of(it->second, measure);
}

// child_index_ may be out of date, as delete_items and remove_element erase elements without
// clearing it. A hit therefore counts when the element still exists, still holds this child and
// sits at an item that is in the tree.
std::optional<std::size_t> MovableListState::get_child_index(const ContainerID& child, ListMeasure measure) const {
  auto c = child_index_.find(child);
  if (c == child_index_.end()) return std::nullopt;
  auto e = elements_.find(c->second);
  if (e == elements_.end() || !e->second.value.as_container() || *e->second.value.as_container() != child) {
    return std::nullopt;
  }
  if (!e->second.pos) return std::nullopt;
  auto leaf = impl_->id_to_list_leaf_.find(*e->second.pos);
  if (leaf == impl_->id_to_list_leaf_.end()) return std::nullopt;
  const ListItem* item = impl_->list_.get_elem(leaf->second);
  QUIB_ASSERT_MSG(item && item->pointed_by == c->second, "an element's item does not point back at it");
  return position_of(leaf->second, measure);
}

std::vector<ContainerID> MovableListState::child_containers() const {
  std::vector<ContainerID> out;
  for (const auto& [child, elem] : child_index_) {
    auto e = elements_.find(elem);
    if (e != elements_.end() && e->second.value.as_container() && *e->second.value.as_container() == child) {
      out.push_back(child);
    }
  }
  return out;
}

// Points the element at item new_pos and reports which items changed, so that move_positions can
// turn them into event indexes. An element not known yet is created with a null value. With
// delete_old the old item leaves the tree, as in a local move; without it the item stays as an
// empty one, since a diff deletes items through its list part.
MovedElement MovableListState::move_element(const CompactIdLp& elem, const IdLp& new_pos, bool delete_old) {
  MovedElement out;
  std::optional<IdLp> old_pos;
  auto e = elements_.find(elem);
  bool created = e == elements_.end();
  if (created) {
    e = elements_.emplace(elem, Element{QuibValue::null(), std::nullopt, new_pos}).first;
  } else {
    if (e->second.pos == new_pos) return out;
    old_pos = e->second.pos;
    e->second.pos = new_pos;
  }
  // The target may be absent from the tree; new_item then stays unset, and apply drops such an
  // element at the end of its update.
  if (auto leaf = impl_->id_to_list_leaf_.find(new_pos); leaf != impl_->id_to_list_leaf_.end()) {
    const ListItem* item = impl_->list_.get_elem(leaf->second);
    QUIB_ASSERT_MSG(item != nullptr, "a registered list item has no leaf");
    out.new_became_occupied = !item->pointed_by.has_value();
    set_pointed_by(leaf->second, elem);
    out.new_item = new_pos;
  }
  if (created || !old_pos || *old_pos == new_pos) return out;
  auto old_leaf = impl_->id_to_list_leaf_.find(*old_pos);
  if (delete_old) {
    QUIB_ASSERT_MSG(old_leaf != impl_->id_to_list_leaf_.end(), "a moved element's old item is not registered");
    std::optional<ListItem> gone = impl_->list_.remove_leaf(old_leaf->second);
    QUIB_ASSERT_MSG(gone && gone->pointed_by == elem, "a moved element's old item held another element");
    impl_->id_to_list_leaf_.erase(old_leaf);
  } else if (old_leaf != impl_->id_to_list_leaf_.end()) {
    set_pointed_by(old_leaf->second, std::nullopt);
    out.old_item = *old_pos;
  }
  return out;
}

// Gives user indexes for an event that inserts at the new index first and deletes at the old one
// second. Call it after move_element. Moving A behind C in [A, B, C] leaves the old item at 0 and
// the new one at 2; the new index is raised to 3, so inserting at 3 and deleting at 0 yields [B,
// C, A].
std::pair<std::optional<std::size_t>, std::optional<std::size_t>> MovableListState::move_positions(
    const MovedElement& moved) const {
  std::optional<std::size_t> old_index;
  if (moved.old_item) old_index = item_position(*moved.old_item, ListMeasure::User);
  if (!moved.new_became_occupied) return {old_index, std::nullopt};
  std::optional<std::size_t> at = moved.new_item ? item_position(*moved.new_item, ListMeasure::User) : std::nullopt;
  QUIB_ASSERT_MSG(at.has_value(), "a move occupied an item that has no leaf");
  std::size_t new_index = *at;
  // Counted as if the old item still held the element.
  if (old_index && *old_index < new_index) ++new_index;
  return {old_index, new_index};
}

// Returns the value replaced, or none for an element not known yet; that one is stored without a
// position and stays out of the list until move_element places it.
std::optional<QuibValue> MovableListState::set_value(const CompactIdLp& elem, QuibValue value, IdLp value_id) {
  if (const ContainerID* child = value.as_container()) child_index_.insert_or_assign(*child, elem);
  auto e = elements_.find(elem);
  if (e == elements_.end()) {
    elements_.emplace(elem, Element{std::move(value), value_id, std::nullopt});
    return std::nullopt;
  }
  // Setting the container already held must keep the index entry written above, so the old child
  // is erased when the values differ.
  if (const ContainerID* old = e->second.value.as_container(); old && !(e->second.value == value)) {
    child_index_.erase(*old);
  }
  QuibValue previous = std::exchange(e->second.value, std::move(value));
  e->second.value_id = value_id;
  return previous;
}

void MovableListState::remove_element(const CompactIdLp& elem) { elements_.erase(elem); }

// start and end are op indexes, so the range may cover empty items; those just leave the tree,
// while occupied ones take their element with them.
void MovableListState::delete_items(std::size_t start, std::size_t end, std::vector<ContainerID>& removed) {
  QUIB_ASSERT_MSG(start <= end && end <= item_count(), "Index {} out of range. The length is {}", end, item_count());
  if (start == end) return;
  auto drain = impl_->list_.drain(query(impl_->list_, start, ListMeasure::IncludeDead), query(impl_->list_, end, ListMeasure::IncludeDead));
  QUIB_ASSERT_MSG(drain.has_value(), "a movable list range inside the list does not drain");
  while (std::optional<ListItem> item = drain->next()) {
    impl_->id_to_list_leaf_.erase(item->id.idlp());
    if (!item->pointed_by) continue;
    auto e = elements_.find(*item->pointed_by);
    QUIB_ASSERT_MSG(e != elements_.end(), "no entry found for key");
    if (const ContainerID* child = e->second.value.as_container()) removed.push_back(*child);
    elements_.erase(e);
  }
}

std::vector<ContainerID> MovableListState::apply_local_op(const ListOpContent& op, const IdFull& id,
                                                          const SharedArena& arena) {
  std::vector<ContainerID> removed;
  if (const auto* ins = op.get_if<ListOpContent::Insert>()) {
    QUIB_ASSERT_MSG(!ins->slice.is_placeholder(), "a local movable list insert carries no values");
    std::vector<QuibValue> values = arena.get_values(ins->slice);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Value i gets the op id advanced by i. That one id names the item, the element and its
      // value until a move or set changes one of them, which encode_snapshot relies on to leave
      // rows out.
      IdFull item_id = id.inc(static_cast<std::int32_t>(i));
      CompactIdLp elem = item_id.idlp().compact();
      if (const ContainerID* child = values[i].as_container()) child_index_.insert_or_assign(*child, elem);
      elements_.insert_or_assign(elem, Element{std::move(values[i]), item_id.idlp(), item_id.idlp()});
      insert_item(static_cast<std::size_t>(ins->pos) + i, ListItem{elem, item_id});
    }
  } else if (const auto* del = op.get_if<ListOpContent::Delete>()) {
    const DeleteSpan& span = del->span.span;
    // A negative length reaches backwards from pos, pos included: pos 5 with length -3 gives start
    // 3 and end 6, the same items as pos 3 with length 3.
    std::int64_t start = span.signed_len > 0 ? span.pos : span.pos + span.signed_len + 1;
    std::int64_t end = span.signed_len > 0 ? span.pos + span.signed_len : span.pos + 1;
    delete_items(static_cast<std::size_t>(start), static_cast<std::size_t>(end), removed);
  } else if (const auto* mv = op.get_if<ListOpContent::Move>()) {
    apply_move(*mv, id);
  } else if (const auto* set = op.get_if<ListOpContent::Set>()) {
    std::optional<QuibValue> old = set_value(set->elem_id.compact(), set->value, id.idlp());
    if (old) {
      if (const ContainerID* child = old->as_container(); child && !(*old == set->value)) removed.push_back(*child);
    }
  } else {
    QUIB_UNREACHABLE();
  }
  return removed;
}

// The new item goes in empty, then takes the element over while the old item is removed. In [a, b,
// c, d] a move from 1 to 3 inserts at 4, and removing b's old item leaves b at 3; a move from 3 to
// 1 inserts at 1 directly, because the removal behind it shifts nothing.
MovedElement MovableListState::apply_move(const ListOpContent::Move& mv, const IdFull& id) {
  // The old item is still in the list while the new one goes in.
  std::size_t at = mv.from < mv.to ? mv.to + std::size_t{1} : mv.to;
  insert_item(at, ListItem{std::nullopt, id});
  return move_element(mv.elem_id.compact(), id.idlp(), true);
}

// Counts the occupied items before op_index: in [A, empty, B] both 1 and 2 give 1. An index at or
// past the end gives len().
std::size_t MovableListState::user_index_at(std::size_t op_index) const {
  if (op_index >= item_count()) return len();
  return position_of(query(impl_->list_, op_index, ListMeasure::IncludeDead)->cursor.leaf, ListMeasure::User);
}

void MovableListState::apply_diff(const MovableListInnerDelta& delta, DiffCalcMode mode) {
  apply(delta, mode, nullptr, nullptr);
}

EventDiff MovableListState::apply_diff_and_convert(const MovableListInnerDelta& delta, DiffCalcMode mode,
                                                   const SharedArena& arena) {
  ListEventDiff event{ListDelta()};
  apply(delta, mode, &arena, &event);
  return make_event_list_diff(std::move(event));
}

EventDiff MovableListState::to_diff(const SharedArena& arena) const {
  std::vector<QuibValue> all = values();
  return make_event_list_diff(list_delta_from_values(all, arena));
}

// Three passes in a fixed order: deletions, empty items for the inserts, then element updates,
// which need the new items in place as targets. The event grows by composing small steps, and each
// step's indexes count in the list as the steps before it left it.
void MovableListState::apply(const MovableListInnerDelta& delta, DiffCalcMode mode, const SharedArena* arena,
                             ListEventDiff* event) {
  auto compose = [&](ListDeltaBuilder&& step) {
    if (event) event->compose(std::move(step).build());
  };
  auto insert_event = [&](std::size_t at, const QuibValue& value, bool from_move) {
    if (!event) return;
    ListDeltaValues one;
    one.push(to_value_or_handler(value, *arena));
    compose(ListDeltaBuilder().retain(at).insert(std::move(one), ListDeltaMeta{from_move}));
  };
  // Deletions, at the old list's op indexes; the elements of removed items
  // wait in `pending` until the element updates below.
  std::unordered_map<CompactIdLp, Element> pending;
  // Deleted items leave the tree at once, so p stays put over a delete and what follows slides to
  // it. Inserts are passed over here.
  std::size_t p = 0;
  for (const MovableListDeltaItem& item : delta.list) {
    if (const auto* r = std::get_if<MovableListDeltaItem::Retain>(&item.v)) {
      p += static_cast<std::size_t>(r->retain);
    } else if (const auto* d = std::get_if<MovableListDeltaItem::Delete>(&item.v)) {
      std::size_t end = p + static_cast<std::size_t>(d->del);
      QUIB_ASSERT_MSG(end <= item_count(), "a movable list diff deletes past the end");
      std::size_t vs = user_index_at(p), ve = user_index_at(end);
      compose(ListDeltaBuilder().retain(vs).delete_(ve - vs));
      std::size_t visible_removed = 0;
      auto drain = impl_->list_.drain(query(impl_->list_, p, ListMeasure::IncludeDead), query(impl_->list_, end, ListMeasure::IncludeDead));
      QUIB_ASSERT_MSG(drain.has_value(), "a movable list range inside the list does not drain");
      while (std::optional<ListItem> gone = drain->next()) {
        impl_->id_to_list_leaf_.erase(gone->id.idlp());
        if (!gone->pointed_by) continue;
        ++visible_removed;
        auto e = elements_.find(*gone->pointed_by);
        QUIB_ASSERT_MSG(e != elements_.end(), "no entry found for key");
        // Kept because an element update may place this element at a new item; one that no update
        // asks for is dropped with `pending`.
        pending.insert_or_assign(e->first, std::move(e->second));
        elements_.erase(e);
      }
      QUIB_ASSERT_MSG(visible_removed == ve - vs, "a movable list diff removed another count of visible items");
    }
  }
  // Starts again on the list without its deleted items, so retains and inserts move p on and
  // deletes do not.
  p = 0;
  for (const MovableListDeltaItem& item : delta.list) {
    if (const auto* r = std::get_if<MovableListDeltaItem::Retain>(&item.v)) {
      p += static_cast<std::size_t>(r->retain);
    } else if (const auto* ins = std::get_if<MovableListDeltaItem::Insert>(&item.v)) {
      // New items are empty and add nothing to user indexes, so no event step is needed until an
      // element lands on one.
      for (const IdFull& id : ins->ids) insert_item(p++, ListItem{std::nullopt, id});
    }
  }
  auto place = [&](const CompactIdLp& elem, const IdLp& target, bool from_move) {
    MovedElement moved = move_element(elem, target, false);
    auto [old_index, new_index] = move_positions(moved);
    // The insert is composed before the delete, the order that move_positions counts for.
    if (new_index) insert_event(*new_index, elements_.at(elem).value, from_move);
    if (old_index && event) compose(ListDeltaBuilder().retain(*old_index).delete_(1));
  };
  // Under Import an update has to carry a greater id than the stored one; the other modes write it
  // without that check.
  bool newer_only = mode == DiffCalcMode::Import;
  for (const auto& [elem, d] : delta.elements) {
    auto e = elements_.find(elem);
    if (e == elements_.end()) {
      // New here, or re-placed after its item was deleted above.
      Element base;
      bool was_pending = false;
      if (auto was = pending.find(elem); was != pending.end()) {
        base = std::move(was->second);
        pending.erase(was);
        was_pending = true;
      }
      QuibValue before = base.value;
      if (d.value_id) {
        base.value = d.value;
        base.value_id = d.value_id;
      }
      // Without a new position the element keeps its old one, whose item may have been drained; it
      // is then removed at the end of this update.
      std::optional<IdLp> target = d.pos ? d.pos : base.pos;
      QUIB_ASSERT_MSG(target && base.value_id, "a new movable list element comes without position or value id");
      // Cleared so that move_element does not take a target equal to the old position for a move
      // already done.
      base.pos.reset();
      if (const ContainerID* child = base.value.as_container()) child_index_.insert_or_assign(*child, elem);
      // The insert is marked as a move when the value was in the list before and is unchanged;
      // list_event_new_children leaves out values so marked.
      bool same_value = was_pending && before == base.value;
      elements_.emplace(elem, std::move(base));
      place(elem, *target, same_value);
    } else {
      bool had_pos = e->second.pos.has_value();
      if (d.value_id && !(d.value == e->second.value) &&
          (!newer_only || !e->second.value_id || idlp_greater(*d.value_id, *e->second.value_id))) {
        set_value(elem, d.value, *d.value_id);
        // A value change shows as a delete and an insert at the same index; an element that is not
        // at an item in the tree has no index and adds no step.
        if (event && e->second.pos) {
          if (auto leaf = impl_->id_to_list_leaf_.find(*e->second.pos); leaf != impl_->id_to_list_leaf_.end()) {
            std::size_t at = position_of(leaf->second, ListMeasure::User);
            compose(ListDeltaBuilder().retain(at).delete_(1));
            insert_event(at, d.value, false);
          }
        }
      }
      if (d.pos && d.pos != e->second.pos &&
          (!newer_only || !e->second.pos || idlp_greater(*d.pos, *e->second.pos))) {
        place(elem, *d.pos, had_pos && !d.value_updated);
      }
    }
    auto now = elements_.find(elem);
    // An element whose item is not in the tree is not part of the list. One such is an element
    // whose item was deleted above and for which the diff gives a value but no position.
    if (now->second.pos && !impl_->id_to_list_leaf_.contains(*now->second.pos)) remove_element(elem);
  }
}

void MovableListState::for_each_item(const std::function<void(const ListItem&, const Element*)>& f) const {
  for (const ListItem& item : impl_->list_.iter()) {
    const Element* element = nullptr;
    if (item.pointed_by) {
      auto e = elements_.find(*item.pointed_by);
      QUIB_ASSERT_MSG(e != elements_.end(), "an occupied movable list item has its element");
      element = &e->second;
    }
    f(item, element);
  }
}

// Writes one record per occupied item behind a leading record that counts the empty items before
// the first. For [empty, A, empty, empty, B] hidden_after is [1, 2, 0], with 5 item ids and 2
// values. Rows of moved and set ids are written just for elements whose flag is false, so the nth
// row belongs to the nth false flag.
void MovableListState::encode_snapshot(std::vector<std::uint8_t>& out) const {
  encode_list_value(out, values());
  IndexRegister<std::uint64_t> peers;
  std::vector<std::uint64_t> hidden_after{0};
  // The leading record has no element; true in both flags keeps it from claiming a moved or set
  // row.
  std::vector<bool> at_own{true}, from_creator{true};
  std::vector<std::uint64_t> item_peers, moved_peers, set_peers;
  std::vector<std::int32_t> item_counters, item_offsets;
  std::vector<std::uint32_t> moved_lamports, set_lamports;
  for (const ListItem& item : impl_->list_.iter()) {
    std::uint64_t peer = peers.register_value(item.id.peer);
    if (!item.pointed_by) {
      ++hidden_after.back();
    } else {
      auto e = elements_.find(*item.pointed_by);
      QUIB_ASSERT_MSG(e != elements_.end(), "no entry found for key");
      IdLp elem = item.pointed_by->to_id();
      // True while the element still sits at the item it was created with, so its id need not be
      // written.
      bool own = elem == item.id.idlp();
      bool creator = e->second.value_id == elem;
      hidden_after.push_back(0);
      at_own.push_back(own);
      from_creator.push_back(creator);
      if (!own) {
        moved_peers.push_back(peers.register_value(elem.peer));
        moved_lamports.push_back(elem.lamport);
      }
      if (!creator) {
        IdLp set = e->second.value_id.value_or(elem);
        set_peers.push_back(peers.register_value(set.peer));
        set_lamports.push_back(set.lamport);
      }
    }
    item_peers.push_back(peer);
    item_counters.push_back(item.id.counter);
    // Lamport minus counter stays the same along a run of consecutive ops, which suits delta and
    // run-length coding: Lamports 12, 13 with counters 10, 11 give 2, 2.
    item_offsets.push_back(static_cast<std::int32_t>(item.id.lamport - static_cast<std::uint32_t>(item.id.counter)));
  }
  write_peer_table(out, peers.items());
  // The number of tables that follow. Each table opens with its own column count, and the order
  // must match the reads in decode_snapshot.
  write_varint_u64(out, 4);
  write_varint_u64(out, 3);
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(hidden_after));
  serialize_bool_rle_column(out, at_own);
  serialize_bool_rle_column(out, from_creator);
  write_varint_u64(out, 3);
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(item_peers));
  serialize_delta_rle_column(out, std::span<const std::int32_t>(item_counters));
  serialize_delta_rle_column(out, std::span<const std::int32_t>(item_offsets));
  write_varint_u64(out, 2);
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(moved_peers));
  serialize_delta_rle_column(out, std::span<const std::uint32_t>(moved_lamports));
  write_varint_u64(out, 2);
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(set_peers));
  serialize_delta_rle_column(out, std::span<const std::uint32_t>(set_lamports));
}

namespace {

template <class T>
QuibResult<std::vector<T>> delta_column(ColumnCursor& cursor, std::size_t max_rows) {
  auto v = deserialize_delta_rle_column<T>(cursor, max_rows);
  if (!v) return std::unexpected(ColumnarError(v.error()).to_quib_error());
  return std::move(*v);
}

QuibResult<std::vector<bool>> bool_column(ColumnCursor& cursor, std::size_t max_rows) {
  auto bytes = read_column_bytes(cursor);
  if (!bytes) return std::unexpected(ColumnarError(bytes.error()).to_quib_error());
  auto v = BoolRleDecoder(*bytes).decode_all(max_rows);
  if (!v) return std::unexpected(v.error().to_quib_error());
  return std::move(*v);
}

QuibResult<void> open_group(ColumnCursor& cursor, std::uint64_t columns) {
  auto count = cursor.read_varint_u64();
  if (!count || *count < columns) return std::unexpected(corrupt("a table with too few columns"));
  return {};
}

// A table of (peer index, Lamport) rows; it has as many rows as its shorter column. The rows are checked
// when they are taken: rows left over are not part of the state.
struct IdLpTable {
  std::vector<std::uint64_t> peer_index;
  // Wider than a Lamport and signed, so a value outside 32 bits reaches the range check in `at`
  // instead of wrapping.
  std::vector<std::int64_t> lamport;
  std::size_t size() const { return std::min(peer_index.size(), lamport.size()); }

  QuibResult<IdLp> at(std::size_t i, const std::vector<PeerID>& peers) const {
    if (peer_index[i] >= peers.size()) return std::unexpected(corrupt("peer index out of range"));
    std::int64_t l = lamport[i];
    if (l < 0 || l > 0xFFFFFFFFll) return std::unexpected(corrupt("Lamport time out of range"));
    return IdLp(peers[peer_index[i]], static_cast<Lamport>(l));
  }
};

QuibResult<IdLpTable> idlp_table(ColumnCursor& cursor, std::size_t max_rows) {
  if (auto r = open_group(cursor, 2); !r) return std::unexpected(r.error());
  auto peer_col = delta_column<std::uint64_t>(cursor, max_rows);
  if (!peer_col) return std::unexpected(peer_col.error());
  auto lamports = delta_column<std::int64_t>(cursor, max_rows);
  if (!lamports) return std::unexpected(lamports.error());
  return IdLpTable{std::move(*peer_col), std::move(*lamports)};
}

}  // namespace

// Reads all tables first, checks that they hold enough rows for the item records, then replays the
// records in list order through push_item, which restores both sides of each link.
QuibResult<MovableListState> MovableListState::decode_snapshot(ContainerIdx idx, const QuibValue& value,
                                                               std::span<const std::uint8_t> rest,
                                                               std::size_t max_rows) {
  const QuibListValue* list = value.as_list();
  QUIB_ASSERT_MSG(list != nullptr, "internal error: entered unreachable code");
  const QuibValueList& values = list->get();
  MovableListState state(idx);
  if (rest.empty() && values.empty()) return state;

  ColumnCursor cursor(rest);
  auto peers = read_peer_table(cursor);
  if (!peers) return std::unexpected(corrupt("peer table"));
  auto fields = cursor.read_varint_u64();
  if (!fields || *fields < 4) return std::unexpected(corrupt("a record with too few fields"));

  // Every table reads up to its shortest column, and rows or values the item records do not take are
  // left over: both are ignored, as every peer's reader ignores them. No column is read past the
  // document's op count, which bounds every table a sound body holds; the item records hold one more,
  // the leading record before the first element, so a list whose every op made a live element fits.
  const std::size_t max_records = max_rows + 1;
  if (auto r = open_group(cursor, 3); !r) return std::unexpected(r.error());
  auto hidden = delta_column<std::uint64_t>(cursor, max_records);
  if (!hidden) return std::unexpected(hidden.error());
  auto own = bool_column(cursor, max_records);
  if (!own) return std::unexpected(own.error());
  auto creator = bool_column(cursor, max_records);
  if (!creator) return std::unexpected(creator.error());
  const std::size_t records = std::min({hidden->size(), own->size(), creator->size()});

  if (auto r = open_group(cursor, 3); !r) return std::unexpected(r.error());
  auto item_peers = delta_column<std::uint64_t>(cursor, max_rows);
  if (!item_peers) return std::unexpected(item_peers.error());
  auto counters = delta_column<std::int32_t>(cursor, max_rows);
  if (!counters) return std::unexpected(counters.error());
  auto offsets = delta_column<std::int32_t>(cursor, max_rows);
  if (!offsets) return std::unexpected(offsets.error());
  const std::size_t item_rows = std::min({item_peers->size(), counters->size(), offsets->size()});
  auto moved = idlp_table(cursor, max_rows);
  if (!moved) return std::unexpected(moved.error());
  auto set = idlp_table(cursor, max_rows);
  if (!set) return std::unexpected(set.error());

  // The rows and values the records take, counted before anything is built: a missing one is corruption.
  std::size_t visible = records == 0 ? 0 : records - 1;
  std::uint64_t items = visible;
  std::size_t moved_rows = 0, set_rows = 0;
  for (std::size_t i = 0; i < records; ++i) {
    // Checked before the addition, so that one huge count cannot wrap the sum to a small number.
    if ((*hidden)[i] > item_rows) return std::unexpected(corrupt("more empty items than item ids"));
    items += (*hidden)[i];
    if (i > 0) {
      moved_rows += (*own)[i] ? 0 : 1;
      set_rows += (*creator)[i] ? 0 : 1;
    }
  }
  // Surplus rows pass and a shortage fails here, which lets the loops below index the columns
  // without checking their ends.
  if (visible > values.size() || items > item_rows || moved_rows > moved->size() || set_rows > set->size()) {
    return std::unexpected(corrupt("tables that do not match the item records"));
  }

  std::size_t next_item = 0, next_moved = 0, next_set = 0;
  auto item_id = [&]() -> QuibResult<IdFull> {
    std::size_t i = next_item++;
    if ((*item_peers)[i] >= peers->size()) return std::unexpected(corrupt("peer index out of range"));
    // Added in 64 bits, so neither a negative sum nor one above 32 bits can wrap before the check.
    std::int64_t lamport = static_cast<std::int64_t>((*counters)[i]) + (*offsets)[i];
    if (lamport < 0 || lamport > 0xFFFFFFFFll) return std::unexpected(corrupt("Lamport time out of range"));
    return IdFull((*peers)[(*item_peers)[i]], static_cast<Lamport>(lamport), (*counters)[i]);
  };
  auto push_hidden = [&](std::uint64_t n) -> QuibResult<void> {
    for (std::uint64_t k = 0; k < n; ++k) {
      auto id = item_id();
      if (!id) return std::unexpected(id.error());
      // push_item would overwrite the leaf entry and leave two items under one id.
      if (state.impl_->id_to_list_leaf_.contains(id->idlp())) return std::unexpected(corrupt("duplicate item id"));
      state.push_item(*id, std::nullopt);
    }
    return {};
  };
  if (records == 0) return state;
  if (auto r = push_hidden((*hidden)[0]); !r) return std::unexpected(r.error());
  for (std::size_t i = 1; i < records; ++i) {
    auto id = item_id();
    if (!id) return std::unexpected(id.error());
    if (state.impl_->id_to_list_leaf_.contains(id->idlp())) return std::unexpected(corrupt("duplicate item id"));
    IdLp elem = id->idlp();
    if (!(*own)[i]) {
      auto m = moved->at(next_moved++, *peers);
      if (!m) return std::unexpected(m.error());
      elem = *m;
    }
    // The defaults chain in the order encode_snapshot tested them: the element id falls back to
    // the item's id, and the value id to the element id as just settled, not to the item's.
    IdLp value_id = elem;
    if (!(*creator)[i]) {
      auto v = set->at(next_set++, *peers);
      if (!v) return std::unexpected(v.error());
      value_id = *v;
    }
    if (elem.lamport == kLamportMax) return std::unexpected(corrupt("an element id without a compact form"));
    CompactIdLp key = elem.compact();
    if (state.elements_.contains(key)) return std::unexpected(corrupt("duplicate element id"));
    // Record i takes value i - 1, as the leading record has none; push_item fills in pos.
    state.push_item(*id, std::pair{key, Element{values[i - 1], value_id, std::nullopt}});
    if (auto r = push_hidden((*hidden)[i]); !r) return std::unexpected(r.error());
  }
  return state;
}

}  // namespace quib
