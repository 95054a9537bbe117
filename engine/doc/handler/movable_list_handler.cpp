/*
 * Reads and edits a movable list through a handler that is either attached to a document container
 * or holds its own elements behind a mutex. A plain edit changes the detached vector in place or,
 * when attached, runs the recording form of the same edit inside the document's transaction. The
 * recording forms check element positions against the current length, translate them into slots or
 * ids of the state, and give the transaction ops with event hints. Attaching a detached list
 * replays its elements through those recording forms, then stores the attached handle in the
 * detached content.
 */
#include <utility>

#include "engine/doc/handler.h"
#include "engine/doc/handler/handler_internal.h"
#include "engine/state/movable_list_state.h"

namespace quib {

using handler_detail::read_state;

namespace {

// The op and the hint speak different positions: the op names slots or ids of the state, while the
// hint keeps the element positions that the caller used. Mixing them up goes unnoticed as long as
// every slot holds an element, because the two numberings then agree.
QuibResult<void> record(Transaction& txn, const AttachedHandler& a, const LocalListOp& op, EventHint hint) {
  return txn.apply_local_op(a.container_idx, LocalOpContent{op}, std::move(hint), a.doc);
}

// `slot` goes into the op and `pos` into the hint. Both describe the same single value, so the
// hint's length is fixed at 1 and must change if this ever inserts more.
QuibResult<void> record_insert(Transaction& txn, const AttachedHandler& a, QuibValue value, std::uint64_t slot,
                               std::uint64_t pos) {
  std::vector<QuibValue> values;
  values.push_back(std::move(value));
  return txn.apply_local_op(a.container_idx,
                            LocalOpContent{LocalListOp{LocalListOp::InsertValues{std::move(values), slot}}},
                            EventHint(EventHint::InsertList{pos, 1}), a.doc);
}

// Requires `pos` to be below the length, which the callers check first. The result has two layers:
// the outer one is empty when the state could not be read, the inner one when no element stands at
// `pos`. Either case stops at the assertion.
MovableListState::OccupiedItem occupied(const AttachedHandler& a, std::uint64_t pos) {
  auto item = read_state<MovableListState>(a, [&](const MovableListState& s) {
    return s.occupied_item_at(static_cast<std::size_t>(pos));
  });
  QUIB_ASSERT_MSG(item && *item, "an element inside the checked range must have an item");
  return **item;
}

}  // namespace

// The mutex and the content are made together, because each method that finds no `attached_`
// dereferences both without a test.
MovableListHandler MovableListHandler::new_detached() {
  MovableListHandler h;
  h.mu_ = std::make_shared<std::mutex>();
  h.detached_ = std::make_shared<DetachedListState>();
  return h;
}

ContainerID MovableListHandler::id() const {
  if (attached_) return attached_->id;
  return detached_placeholder_id(ContainerType::MovableList);
}

// A state that cannot be read counts as length 0, so the recording forms then refuse every
// position except an insert at 0.
std::uint64_t MovableListHandler::len() const {
  if (attached_) {
    return read_state<MovableListState>(*attached_, [](const MovableListState& s) { return s.len(); }).value_or(0);
  }
  std::lock_guard lock(*mu_);
  return detached_->value.size();
}

std::optional<QuibValue> MovableListHandler::get(std::uint64_t pos) const {
  if (attached_) {
    // The inner optional is empty for a position without an element, the outer one for a state
    // that could not be read. The return below folds both into one empty result.
    auto v = read_state<MovableListState>(*attached_, [&](const MovableListState& s) -> std::optional<QuibValue> {
      const Element* e = s.element_at(static_cast<std::size_t>(pos));
      if (e == nullptr) return std::nullopt;
      return e->value;
    });
    return v ? std::move(*v) : std::nullopt;
  }
  auto entry = handler_detail::detached_entry(*mu_, *detached_, pos);
  if (!entry) return std::nullopt;
  return entry->to_value();
}

std::optional<ValueOrHandlerEntry> MovableListHandler::get_value_or_handler(std::uint64_t pos) const {
  if (!attached_) return handler_detail::detached_entry(*mu_, *detached_, pos);
  // An attached list stores a child as a container value, so the value is read first and then
  // turned into an entry with the help of the document. A detached list already holds entries and
  // returns them directly.
  std::optional<QuibValue> v = get(pos);
  if (!v) return std::nullopt;
  return handler_detail::entry_from_value(std::move(*v), attached_->doc);
}

QuibValue MovableListHandler::to_value() const {
  if (attached_) return attached_->get_value();
  return handler_detail::detached_list_value(*mu_, *detached_);
}

// ---- Plain forms: the open transaction, or the detached content. ----

QuibResult<void> MovableListHandler::insert(std::uint64_t pos, QuibValue value) {
  if (attached_) {
    return handler_detail::edit_in_txn(attached_->doc,
                                       [&](Transaction& txn) { return insert_with_txn(txn, pos, std::move(value)); });
  }
  // The attached branch leaves this test to insert_with_txn. Here it must be made by hand, since a
  // detached list keeps children as handlers and not as container values.
  if (value.is_container()) return std::unexpected(handler_detail::container_value_refused());
  return handler_detail::detached_insert(*mu_, *detached_, pos, ValueOrHandlerEntry(std::move(value)));
}

QuibResult<Handler> MovableListHandler::insert_container(std::uint64_t pos, Handler child) {
  if (attached_) {
    return handler_detail::insert_child_in_txn(attached_->doc,
                                               [&](Transaction& txn) { return insert_container_with_txn(txn, pos, child); });
  }
  // Without this test a list could become its own descendant. Attaching it would then come back to
  // the same list while attach still holds its mutex.
  if (child.detached_holds(detached_.get())) return std::unexpected(handler_detail::self_insert_refused());
  if (auto r = handler_detail::detached_insert(*mu_, *detached_, pos, ValueOrHandlerEntry(child)); !r)
    return std::unexpected(r.error());
  // The detached form gives back the child that was passed in, while the attached form gives back
  // a handler for the container newly made in the document.
  return child;
}

QuibResult<void> MovableListHandler::delete_range(std::uint64_t pos, std::uint64_t len) {
  if (attached_) {
    return handler_detail::edit_in_txn(attached_->doc, [&](Transaction& txn) { return delete_with_txn(txn, pos, len); });
  }
  return handler_detail::detached_delete(*mu_, *detached_, pos, len);
}

QuibResult<void> MovableListHandler::mov(std::uint64_t from, std::uint64_t to) {
  if (attached_) {
    return handler_detail::edit_in_txn(attached_->doc, [&](Transaction& txn) { return move_with_txn(txn, from, to); });
  }
  std::lock_guard lock(*mu_);
  std::uint64_t n = detached_->value.size();
  // Both positions must name existing elements; `to` equal to the length is refused, unlike in an
  // insert.
  if (from >= n) return std::unexpected(QUIB_OUT_OF_BOUND(from, n));
  if (to >= n) return std::unexpected(QUIB_OUT_OF_BOUND(to, n));
  auto& v = detached_->value;
  // `to` is the final index of the element, so it is applied after the erase. Moving 0 to 2 in [A,
  // B, C] erases A, leaving [B, C], and inserts at 2, giving [B, C, A]. As `to` is at most n - 1,
  // it never passes the end of the shortened vector.
  ValueOrHandlerEntry e = std::move(v[from]);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(from));
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(to), std::move(e));
  return {};
}

QuibResult<void> MovableListHandler::set(std::uint64_t pos, QuibValue value) {
  if (attached_) {
    return handler_detail::edit_in_txn(attached_->doc,
                                       [&](Transaction& txn) { return set_with_txn(txn, pos, std::move(value)); });
  }
  if (value.is_container()) return std::unexpected(handler_detail::container_value_refused());
  std::lock_guard lock(*mu_);
  if (pos >= detached_->value.size()) return std::unexpected(QUIB_OUT_OF_BOUND(pos, detached_->value.size()));
  detached_->value[pos] = ValueOrHandlerEntry(std::move(value));
  return {};
}

// ---- Recording forms. ----

std::uint64_t MovableListHandler::slot_for_insert(std::uint64_t pos) const {
  // Maps an element position to the slot an insert must name. At the end this is the slot count
  // and not the length, since slots and elements are counted apart: with 3 elements in 5 slots,
  // inserting at 3 gives slot 5. Elsewhere it is the slot of the element now at `pos`, so the new
  // one goes before it.
  auto slot = read_state<MovableListState>(*attached_, [&](const MovableListState& s) -> std::uint64_t {
    QUIB_ASSERT_MSG(pos <= s.len(), "an insert position must have been checked against the length");
    if (pos == s.len()) return s.item_count();
    auto item = s.occupied_item_at(static_cast<std::size_t>(pos));
    QUIB_ASSERT_MSG(item.has_value(), "an element inside the checked range must have an item");
    return item->op_index;
  });
  return slot.value_or(0);
}

QuibResult<void> MovableListHandler::insert_with_txn(Transaction& txn, std::uint64_t pos, QuibValue value) const {
  // The checks run in this order for a detached list too, because len() works for both kinds: a
  // bad position is reported before the missing attachment.
  if (std::uint64_t n = len(); pos > n) return std::unexpected(QUIB_OUT_OF_BOUND(pos, n));
  if (value.is_container()) return std::unexpected(handler_detail::container_value_refused());
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"with_state"});
  return record_insert(txn, *attached_, std::move(value), slot_for_insert(pos), pos);
}

QuibResult<Handler> MovableListHandler::insert_container_with_txn(Transaction& txn, std::uint64_t pos,
                                                                  Handler child) const {
  if (std::uint64_t n = len(); pos > n) return std::unexpected(QUIB_OUT_OF_BOUND(pos, n));
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"with_state"});
  // The child's content is taken before anything is recorded, so a child that cannot be copied
  // fails without leaving an empty container in the list.
  auto source = child.detached_copy();
  if (!source) return std::unexpected(source.error());
  // The id has to be fixed before the insert is recorded, because the inserted value is that id.
  // The child's content is attached under the same id only afterwards, when the list already
  // refers to it.
  ContainerID id = handler_detail::next_child_id(txn, child.kind());
  auto r = record_insert(txn, *attached_, QuibValue::from_container(id), slot_for_insert(pos), pos);
  if (!r) return std::unexpected(r.error());
  return source->attach(txn, *attached_, id);
}

QuibResult<void> MovableListHandler::delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len) const {
  std::uint64_t n = this->len();
  // Comparing `len` with n - pos avoids a sum that could wrap for a huge `len`; the first test
  // keeps that subtraction from going below zero.
  if (pos > n || len > n - pos) return std::unexpected(QUIB_OUT_OF_BOUND(pos + len, n));
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"with_state"});
  // Elements that stand next to each other may lie apart among the slots,
  // so each is deleted by its own op, at its own slot.
  for (std::uint64_t i = 0; i < len; ++i) {
    // The position stays the same in each round because the following elements move up. Deleting 2
    // at position 1 of [A, B, C, D] removes B, then finds C at 1. The slot must be looked up anew
    // each time, after the previous delete has been applied.
    MovableListState::OccupiedItem item = occupied(*attached_, pos);
    DeleteSpan span{static_cast<std::int64_t>(item.op_index), 1};
    auto r = record(txn, *attached_, LocalListOp{ListOpContent::Delete{DeleteSpanWithId{item.item.id(), span}}},
                    EventHint(EventHint::DeleteList{DeleteSpan{static_cast<std::int64_t>(pos), 1}}));
    if (!r) return r;
  }
  return {};
}

QuibResult<void> MovableListHandler::move_with_txn(Transaction& txn, std::uint64_t from, std::uint64_t to) const {
  std::uint64_t n = len();
  if (from >= n) return std::unexpected(QUIB_OUT_OF_BOUND(from, n));
  if (to >= n) return std::unexpected(QUIB_OUT_OF_BOUND(to, n));
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"with_state"});
  // A move onto itself records no op, but only after both positions have passed their checks.
  if (from == to) return {};
  struct Plan {
    std::uint32_t from_slot = 0;
    std::uint32_t to_slot = 0;
    IdLp elem;
    QuibValue value;
  };
  // Everything the op and the hint need is gathered in one read, so that the slots, the element id
  // and the value all describe the same state.
  auto plan = read_state<MovableListState>(*attached_, [&](const MovableListState& s) {
    auto src = s.occupied_item_at(static_cast<std::size_t>(from));
    QUIB_ASSERT_MSG(src.has_value(), "an element inside the checked range must have an item");
    // The op names its target among the slots without the one it leaves:
    // the end, or the slot of the element it goes before.
    std::size_t to_slot;
    if (to == n - 1) {
      to_slot = s.item_count() - 1;
    } else {
      // Moving forward, the element lands before the one now at `to` + 1; moving back, before the
      // one at `to`. With slots 0, 1, 2 for [A, B, C], moving 0 to 1 finds C in slot 2, which
      // becomes 1 once A's slot is left out. Moving 2 to 0 finds A in slot 0, which lies before
      // the source and stays 0.
      auto before = s.occupied_item_at(static_cast<std::size_t>(to < from ? to : to + 1));
      QUIB_ASSERT_MSG(before.has_value(), "an element inside the checked range must have an item");
      to_slot = before->op_index > src->op_index ? before->op_index - 1 : before->op_index;
    }
    const Element* e = s.element_at(static_cast<std::size_t>(from));
    QUIB_ASSERT_MSG(e != nullptr, "an element inside the checked range must exist");
    return Plan{static_cast<std::uint32_t>(src->op_index), static_cast<std::uint32_t>(to_slot), src->elem.to_id(),
                e->value};
  });
  QUIB_ASSERT_MSG(plan.has_value(), "a movable list read for an edit must decode");
  return record(txn, *attached_, LocalListOp{ListOpContent::Move{plan->from_slot, plan->elem, plan->to_slot}},
                EventHint(EventHint::Move{std::move(plan->value), static_cast<std::uint32_t>(from),
                                          static_cast<std::uint32_t>(to)}));
}

QuibResult<void> MovableListHandler::set_with_txn(Transaction& txn, std::uint64_t pos, QuibValue value) const {
  if (std::uint64_t n = len(); pos >= n) return std::unexpected(QUIB_OUT_OF_BOUND(pos, n));
  if (value.is_container()) return std::unexpected(handler_detail::container_value_refused());
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"with_state"});
  // Setting an equal value succeeds without recording an op or an event.
  if (auto current = get(pos); current && *current == value) return {};
  MovableListState::OccupiedItem item = occupied(*attached_, pos);
  // A set names the element by its own id and needs no slot, whereas a delete names the item in
  // the slot. The value is copied into the op here because the hint takes the original on the next
  // line.
  LocalListOp op{ListOpContent::Set{item.elem.to_id(), value}};
  return record(txn, *attached_, op, EventHint(EventHint::Set{std::move(value), pos}));
}

QuibResult<MovableListHandler> MovableListHandler::attach(Transaction& txn, const AttachedHandler& parent,
                                                          const ContainerID& id) const {
  if (attached_) {
    // The copy is built by new_detached, so this recursion goes one level deep and then takes the
    // detached path below.
    auto copy = detached_copy();
    if (!copy) return std::unexpected(copy.error());
    return copy->attach(txn, parent, id);
  }
  std::lock_guard lock(*mu_);
  MovableListHandler target(handler_detail::make_attached(id, parent.doc, ContainerType::MovableList));
  // Elements are replayed in order, so in a container that starts empty each index equals the
  // length reached so far and every insert is an append. Children go through the container form,
  // which attaches their content in turn.
  for (std::size_t i = 0; i < detached_->value.size(); ++i) {
    const ValueOrHandlerEntry& e = detached_->value[i];
    if (const Handler* h = e.as_handler()) {
      auto r = target.insert_container_with_txn(txn, i, *h);
      if (!r) return std::unexpected(r.error());
    } else {
      auto r = target.insert_with_txn(txn, i, *e.as_value());
      if (!r) return std::unexpected(r.error());
    }
  }
  // Set only after every element has been recorded, so a replay that fails does not leave the
  // detached content pointing to a half-filled container.
  detached_->attached = *target.attached_;
  return target;
}

QuibResult<MovableListHandler> MovableListHandler::detached_copy() const {
  // A list that is already detached is returned as it is; only an attached one has its elements
  // gathered into new content.
  if (!attached_) return *this;
  MovableListHandler copy = new_detached();
  QuibValue value = attached_->get_value();
  const QuibListValue* list = value.as_list();
  QUIB_ASSERT_MSG(list != nullptr, "a movable list's value must be a List");
  for (const QuibValue& v : list->get()) {
    // Each value becomes an entry on its own, and the first that cannot be converted ends the copy
    // with its error instead of giving a shorter list.
    auto e = handler_detail::detached_entry(v, attached_->doc);
    if (!e) return std::unexpected(e.error());
    copy.detached_->value.push_back(std::move(*e));
  }
  return copy;
}

std::string MovableListHandler::debug_string() const {
  return "MovableListHandler " + handler_detail::display_string(id());
}

}  // namespace quib
