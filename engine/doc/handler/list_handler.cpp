/*
 * Gives a list two forms behind one set of calls: attached, where reads go to the document's state
 * and edits become ops in a transaction, and detached, where both work on a vector guarded by the
 * handler's own mutex. Attached edits enter the open transaction first and then reach the
 * `_with_txn` methods, which check bounds against the current length before they apply an op.
 * Inserting a child container applies the op that creates it, then `attach` replays the child's
 * content under the new id, recursing through nested containers.
 */
#include <utility>

#include "engine/doc/handler.h"
#include "engine/doc/handler/handler_internal.h"
#include "engine/state/list_state.h"

namespace quib {

using handler_detail::read_state;

// Copies of the handler share this mutex and vector through the shared pointers, so an edit made
// through one copy shows in the others.
ListHandler ListHandler::new_detached() {
  ListHandler h;
  h.mu_ = std::make_shared<std::mutex>();
  h.detached_ = std::make_shared<DetachedListState>();
  return h;
}

ContainerID ListHandler::id() const {
  if (attached_) return attached_->id;
  return detached_placeholder_id(ContainerType::List);
}

std::uint64_t ListHandler::len() const {
  // A state that does not decode counts as length 0, so an insert past position 0 or a non-empty
  // delete is then refused as out of bounds.
  if (attached_) return read_state<ListState>(*attached_, [](const ListState& s) { return s.len(); }).value_or(0);
  std::lock_guard lock(*mu_);
  return detached_->value.size();
}

std::optional<QuibValue> ListHandler::get(std::uint64_t pos) const {
  if (attached_) {
    // Two layers of optional: the outer is empty when the state does not decode, the inner when
    // `pos` is past the end. Both come out as no value.
    auto v = read_state<ListState>(*attached_, [&](const ListState& s) -> std::optional<QuibValue> {
      const Elem* e = s.get(static_cast<std::size_t>(pos));
      if (e == nullptr) return std::nullopt;
      return e->v;
    });
    return v ? std::move(*v) : std::nullopt;
  }
  auto entry = handler_detail::detached_entry(*mu_, *detached_, pos);
  if (!entry) return std::nullopt;
  return entry->to_value();
}

std::optional<ValueOrHandlerEntry> ListHandler::get_value_or_handler(std::uint64_t pos) const {
  if (!attached_) return handler_detail::detached_entry(*mu_, *detached_, pos);
  std::optional<QuibValue> v = get(pos);
  if (!v) return std::nullopt;
  return handler_detail::entry_from_value(std::move(*v), attached_->doc);
}

QuibValue ListHandler::to_value() const {
  if (attached_) return attached_->get_value();
  return handler_detail::detached_list_value(*mu_, *detached_);
}

QuibResult<void> ListHandler::insert(std::uint64_t pos, QuibValue value) {
  if (attached_) {
    return handler_detail::edit_in_txn(attached_->doc,
                                       [&](Transaction& txn) { return insert_with_txn(txn, pos, std::move(value)); });
  }
  if (value.is_container()) return std::unexpected(handler_detail::container_value_refused());
  return handler_detail::detached_insert(*mu_, *detached_, pos, ValueOrHandlerEntry(std::move(value)));
}

QuibResult<Handler> ListHandler::insert_container(std::uint64_t pos, Handler child) {
  if (attached_) {
    return handler_detail::insert_child_in_txn(attached_->doc,
                                               [&](Transaction& txn) { return insert_container_with_txn(txn, pos, child); });
  }
  // A list inside itself would make its attach wait on its own lock.
  if (child.detached_holds(detached_.get())) return std::unexpected(handler_detail::self_insert_refused());
  if (auto r = handler_detail::detached_insert(*mu_, *detached_, pos, ValueOrHandlerEntry(child)); !r)
    return std::unexpected(r.error());
  return child;
}

QuibResult<void> ListHandler::delete_range(std::uint64_t pos, std::uint64_t len) {
  if (attached_) {
    return handler_detail::edit_in_txn(attached_->doc, [&](Transaction& txn) { return delete_with_txn(txn, pos, len); });
  }
  return handler_detail::detached_delete(*mu_, *detached_, pos, len);
}

QuibResult<void> ListHandler::insert_with_txn(Transaction& txn, std::uint64_t pos, QuibValue value) const {
  // `pos == n` is allowed and appends. The bounds check comes before the attached check, so a
  // detached list reports a bad position as out of bound and a good one as misuse.
  if (std::uint64_t n = len(); pos > n) return std::unexpected(QUIB_OUT_OF_BOUND(pos, n));
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  if (value.is_container()) return std::unexpected(handler_detail::container_value_refused());
  std::vector<QuibValue> values;
  values.push_back(std::move(value));
  return txn.apply_local_op(attached_->container_idx,
                            LocalOpContent{LocalListOp{LocalListOp::InsertValues{std::move(values), pos}}},
                            EventHint(EventHint::InsertList{pos, 1}), attached_->doc);
}

QuibResult<Handler> ListHandler::insert_container_with_txn(Transaction& txn, std::uint64_t pos, Handler child) const {
  if (std::uint64_t n = len(); pos > n) return std::unexpected(QUIB_OUT_OF_BOUND(pos, n));
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  // Read before the creating op, so a list inserted into itself copies what
  // it held before.
  auto source = child.detached_copy();
  if (!source) return std::unexpected(source.error());
  // The id is built from the transaction's next counter, so no op may be applied between this line
  // and the insert below, or the id would name a different op.
  ContainerID id = handler_detail::next_child_id(txn, child.kind());
  std::vector<QuibValue> values;
  values.push_back(QuibValue::from_container(id));
  auto r = txn.apply_local_op(attached_->container_idx,
                              LocalOpContent{LocalListOp{LocalListOp::InsertValues{std::move(values), pos}}},
                              EventHint(EventHint::InsertList{pos, 1}), attached_->doc);
  if (!r) return std::unexpected(r.error());
  // The child's own content goes in only after the op that creates it, so its ops take later
  // counters than the id's.
  return source->attach(txn, *attached_, id);
}

QuibResult<void> ListHandler::delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len) const {
  std::uint64_t n = this->len();
  // Comparing `len` with `n - pos` avoids overflow in `pos + len`. With n = 5 and pos = 4, a len
  // of 2 exceeds 1 and is refused.
  if (pos > n || len > n - pos) return std::unexpected(QUIB_OUT_OF_BOUND(pos + len, n));
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  if (len == 0) return {};
  // One delete op covers elements whose ids are consecutive counters of one
  // peer; the range is cut into such runs, each deleted at `pos` in turn.
  std::vector<std::pair<ID, std::uint64_t>> runs;
  // All runs are gathered before the first delete, because each delete shifts the elements still
  // to be read.
  read_state<ListState>(*attached_, [&](const ListState& s) {
    for (std::uint64_t i = pos; i < pos + len; ++i) {
      const Elem* e = s.get(static_cast<std::size_t>(i));
      QUIB_ASSERT_MSG(e != nullptr, "a list element inside the checked range must exist");
      ID id = e->id.id();
      // The sum is taken in 64 bits, so a counter near its type's limit cannot wrap. Ids of one
      // peer with counters 5, 6, 9 give the runs (5, length 2) and (9, length 1).
      if (!runs.empty() && runs.back().first.peer == id.peer &&
          static_cast<std::int64_t>(runs.back().first.counter) + static_cast<std::int64_t>(runs.back().second) ==
              id.counter) {
        ++runs.back().second;
      } else {
        runs.emplace_back(id, 1);
      }
    }
    // `read_state` wraps the callback's result in an optional, which cannot hold void, so a dummy
    // value is returned.
    return 0;
  });
  for (const auto& [start, run] : runs) {
    // `pos` stays the same for every run, since deleting one run moves the next into its place:
    // runs of 2 and 1 at position 3 become spans (3, 2) and (3, 1).
    DeleteSpan span{static_cast<std::int64_t>(pos), static_cast<std::int64_t>(run)};
    auto r = txn.apply_local_op(attached_->container_idx,
                                LocalOpContent{LocalListOp{ListOpContent::Delete{DeleteSpanWithId{start, span}}}},
                                EventHint(EventHint::DeleteList{span}), attached_->doc);
    if (!r) return r;
  }
  return {};
}

QuibResult<ListHandler> ListHandler::attach(Transaction& txn, const AttachedHandler& parent,
                                            const ContainerID& id) const {
  // An attached list already has its own id, so its content is copied and the copy is attached
  // under the new one.
  if (attached_) {
    auto copy = detached_copy();
    if (!copy) return std::unexpected(copy.error());
    return copy->attach(txn, parent, id);
  }
  // Held for the whole replay, including the attach of nested children, which lock their own
  // mutexes.
  std::lock_guard lock(*mu_);
  ListHandler target(handler_detail::make_attached(id, parent.doc, ContainerType::List));
  // Elements go in front to back, so `i` is both the index read here and the append position in
  // the target.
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
  // Set only once every element is in; an earlier error returns with this field untouched. The
  // detached content itself is left in place.
  detached_->attached = *target.attached_;
  return target;
}

QuibResult<ListHandler> ListHandler::detached_copy() const {
  // A detached list returns a handler sharing the same mutex and content, not a separate copy, so
  // attaching the result also records the attached handler for the original.
  if (!attached_) return *this;
  ListHandler copy = new_detached();
  QuibValue value = attached_->get_value();
  const QuibListValue* list = value.as_list();
  QUIB_ASSERT_MSG(list != nullptr, "a list's value must be a List");
  for (const QuibValue& v : list->get()) {
    auto e = handler_detail::detached_entry(v, attached_->doc);
    if (!e) return std::unexpected(e.error());
    copy.detached_->value.push_back(std::move(*e));
  }
  return copy;
}

std::string ListHandler::debug_string() const {
  if (!attached_) return "ListHandler Detached";
  return "ListHandler " + handler_detail::display_string(attached_->id);
}

}  // namespace quib
