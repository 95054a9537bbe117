/*
 * Reads and edits map containers, and carries child containers of any kind from one place to
 * another. Reads of an attached map go to the document's state under its lock; edits find or open
 * the document's transaction, keep its slot locked and record ops into it. A detached map works on
 * a record that its copies share, under that record's own mutex. Placing a child joins the two
 * sides: detached_copy reads the source's content, an op creates the new container, and attach
 * replays the content into it, child by child. Reads take the state lock themselves, so multi-step
 * work copies data out and releases the lock before the next read.
 */
#include "engine/doc/handler.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/common/assert.h"
#include "engine/common/debug.h"
#include "engine/doc/doc_inner.h"
#include "engine/doc/txn.h"
#include "engine/doc/handler/handler_internal.h"

namespace quib {

using handler_detail::entry_from_value;
using handler_detail::make_attached;

namespace {

constexpr PeerID kPlaceholderPeer = 18446744073709551615ull;

std::string display(const ContainerID& id) {
  std::string s;
  display_fmt(s, id);
  return s;
}


// Runs `f(const MapState&)` on the map's state under the state lock; none
// when the stored state does not decode.
template <class F>
auto with_map_state(const AttachedHandler& a, F&& f) -> std::optional<decltype(f(std::declval<const MapState&>()))> {
  // The lock is held while `f` runs, so `f` has to copy out what it needs and must not call a
  // handler read, which would take the same lock again.
  auto state = a.doc->state.lock();
  auto w = (*state)->store().get_or_create_mut(a.container_idx, StateContext{a.doc->arena});
  if (!w) return std::nullopt;
  auto cs = (*w)->get_state(a.container_idx);
  if (!cs) return std::nullopt;
  const MapState* map = (*cs)->as_map();
  QUIB_ASSERT_MSG(map != nullptr, "the state of a map container is a map state");
  return f(*map);
}


ValueOrChild to_child(Handler h) {
  return std::visit([](auto&& x) -> ValueOrChild { return ValueOrChild(std::move(x)); }, h.variant());
}

}  // namespace

// Two detached handlers of the same kind get equal ids here, so the id cannot tell them apart.
// Code that needs their identity compares the record pointers, as detached_holds does.
ContainerID detached_placeholder_id(ContainerType kind) {
  return ContainerID::new_normal(ID(kPlaceholderPeer, 0), kind);
}

// A container with no entry in the store, or whose entry gives no value, reads as the default
// value of its type rather than as an error.
QuibValue AttachedHandler::get_value() const {
  auto state = doc->state.lock();
  if (auto w = (*state)->store().get_mut(container_idx); w && *w) {
    if (auto v = (*w)->get_value(container_idx)) return std::move(*v);
  }
  return id.container_type().default_value();
}

// ---- ValueOrHandlerEntry ----

ValueOrHandlerEntry::ValueOrHandlerEntry(QuibValue v) : value_(std::make_unique<QuibValue>(std::move(v))) {}
// Exactly one of value_ and handler_ is set by the constructors, and the readers rely on it: when
// as_handler() is null, as_value() is dereferenced unchecked. A moved-from entry has neither and
// may just be assigned to or destroyed.
ValueOrHandlerEntry::ValueOrHandlerEntry(Handler h) : handler_(std::make_unique<Handler>(std::move(h))) {}
// Copying the Handler does not copy a detached child's content: the new handler shares the same
// record, so an edit through one entry is seen through the other.
ValueOrHandlerEntry::ValueOrHandlerEntry(const ValueOrHandlerEntry& o)
    : value_(o.value_ ? std::make_unique<QuibValue>(*o.value_) : nullptr),
      handler_(o.handler_ ? std::make_unique<Handler>(*o.handler_) : nullptr) {}
ValueOrHandlerEntry::ValueOrHandlerEntry(ValueOrHandlerEntry&&) noexcept = default;
ValueOrHandlerEntry& ValueOrHandlerEntry::operator=(const ValueOrHandlerEntry& o) {
  // The copy is made in full before the move assignment replaces the members, so a failed
  // allocation leaves this entry as it was.
  if (this != &o) *this = ValueOrHandlerEntry(o);
  return *this;
}
ValueOrHandlerEntry& ValueOrHandlerEntry::operator=(ValueOrHandlerEntry&&) noexcept = default;
ValueOrHandlerEntry::~ValueOrHandlerEntry() = default;

const QuibValue* ValueOrHandlerEntry::as_value() const { return value_.get(); }
const Handler* ValueOrHandlerEntry::as_handler() const { return handler_.get(); }
QuibValue ValueOrHandlerEntry::to_value() const {
  if (value_) return *value_;
  // A detached child has just its placeholder id to give, so its content cannot be reached again
  // from this value. Callers that need the child itself take as_handler().
  return QuibValue::from_container(handler_->id());
}


// ---- Map ----

MapHandler MapHandler::new_detached() {
  // The mutex and the record are made together, and an attached handler has neither. That is why
  // the methods test attached_ before they touch mu_ or detached_.
  MapHandler h;
  h.mu_ = std::make_shared<std::mutex>();
  h.detached_ = std::make_shared<DetachedMapState>();
  return h;
}

ContainerID MapHandler::id() const {
  if (attached_) return attached_->id;
  return detached_placeholder_id(ContainerType::Map);
}

// Runs the edit if a transaction is open; otherwise opens one and tries again. The loop is needed
// because the slot is unlocked between opening and retrying: another thread may commit in that
// gap, and the next pass then finds the slot empty once more. An edit made with no open
// transaction therefore switches auto-commit on through start_auto_commit.
QuibResult<void> handler_detail::edit_in_txn(const std::shared_ptr<DocInner>& doc,
                                             const std::function<QuibResult<void>(Transaction&)>& edit) {
  for (;;) {
    {
      // The guard's scope ends before start_auto_commit, which has to work on the same slot. On
      // the path that edits, the guard stays until `edit` has returned, so no other thread can
      // commit halfway through it.
      TxnGuard slot = doc->txn.lock();
      if (*slot) return edit(**slot);
      // Checked after the slot was found empty: a detached document without detached editing
      // refuses here, before any attempt to open a transaction.
      if (!doc->can_edit()) return std::unexpected(QuibError::AutoCommitNotStarted{});
    }
    if (auto r = start_auto_commit(doc); !r) return std::unexpected(r.error());
  }
}

// Requires an attached map; the callers handle the detached case first.
QuibResult<void> MapHandler::edit_in_txn(const std::function<QuibResult<void>(Transaction&)>& edit) const {
  return handler_detail::edit_in_txn(attached_->doc, edit);
}

QuibResult<void> MapHandler::insert(std::string_view key, QuibValue value) {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    detached_->entries.insert_or_assign(std::string(key), ValueOrHandlerEntry(std::move(value)));
    return {};
  }
  return edit_in_txn([&](Transaction& txn) { return insert_with_txn(txn, key, std::move(value)); });
}

QuibResult<void> MapHandler::insert_with_txn(Transaction& txn, std::string_view key, QuibValue value) const {
  // A container value is nothing but an id. A child also needs a creating op and its content
  // copied in, which insert_container does.
  if (value.is_container()) {
    return std::unexpected(QuibError::ArgErr{
        "Cannot insert a QuibValue::Container directly. To create child container, use insert_container"});
  }
  // Compares before recording, so rewriting the same value adds nothing to the history: with "n"
  // at 5, inserting 5 returns at once and inserting 6 records an op. The read takes the state lock
  // while the caller holds the transaction slot, which is the allowed order.
  if (auto current = get_value(key); current && *current == value) return {};
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  InternalString k(key);
  // Built before the op content, because the hint copies the key and value while the op below
  // moves both away.
  EventHint hint(EventHint::Map{value, k});
  return txn.apply_local_op(attached_->container_idx, LocalOpContent{MapSet{std::move(k), std::move(value)}},
                            std::move(hint), attached_->doc);
}

QuibResult<void> MapHandler::delete_key(std::string_view key) {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    // Erasing an absent key is a no-op here, whereas an attached map records the removal either
    // way.
    detached_->entries.erase(std::string(key));
    return {};
  }
  return edit_in_txn([&](Transaction& txn) { return delete_with_txn(txn, key); });
}

QuibResult<void> MapHandler::delete_with_txn(Transaction& txn, std::string_view key) const {
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  InternalString k(key);
  EventHint hint(EventHint::Map{std::nullopt, k});
  // A removal is a MapSet that carries no value. It differs from setting the key to null, which
  // leaves a live entry.
  return txn.apply_local_op(attached_->container_idx, LocalOpContent{MapSet{std::move(k), std::nullopt}},
                            std::move(hint), attached_->doc);
}

QuibResult<MapHandler> MapHandler::insert_container(std::string_view key, MapHandler child) {
  auto h = insert_container(key, Handler(std::move(child)));
  if (!h) return std::unexpected(h.error());
  // The unchecked dereference holds because both paths give back the kind they were given: a
  // detached map returns `child` itself, and an attached one goes through Handler::attach, which
  // keeps the kind.
  return std::move(*h->into_map());
}

QuibResult<Handler> MapHandler::insert_container(std::string_view key, Handler child) {
  if (!attached_) {
    // A map inside itself would make its attach wait on its own lock.
    if (child.detached_holds(detached_.get())) return std::unexpected(handler_detail::self_insert_refused());
    std::lock_guard lock(*mu_);
    // The stored entry and the returned handle share a detached child's record, so what the caller
    // later writes through the handle shows up in this map, and is copied when the map is
    // attached.
    detached_->entries.insert_or_assign(std::string(key), ValueOrHandlerEntry(child));
    return child;
  }
  // edit_in_txn passes back success or an error but no value, so the new handler leaves the lambda
  // through this variable. It is set whenever `r` reports success.
  std::optional<Handler> result;
  auto r = edit_in_txn([&](Transaction& txn) -> QuibResult<void> {
    auto h = insert_container_with_txn(txn, key, child);
    if (!h) return std::unexpected(h.error());
    result.emplace(std::move(*h));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return std::move(*result);
}

QuibResult<Handler> MapHandler::insert_container_with_txn(Transaction& txn, std::string_view key,
                                                          Handler child) const {
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  // Read before the creating op, so a map inserted into itself or below
  // itself copies what it held before.
  auto source = child.detached_copy();
  if (!source) return std::unexpected(source.error());
  // The id is needed before the op exists, since the op's value, the event hint and the attach
  // below must all name the same container. Record nothing else between this line and
  // apply_local_op.
  ContainerID id = handler_detail::next_child_id(txn, child.kind());
  QuibValue value = QuibValue::from_container(id);
  InternalString k(key);
  EventHint hint(EventHint::Map{value, k});
  auto r = txn.apply_local_op(attached_->container_idx, LocalOpContent{MapSet{std::move(k), std::move(value)}},
                              std::move(hint), attached_->doc);
  if (!r) return std::unexpected(r.error());
  // The content follows the creating op in the same transaction. For a map source, attach calls
  // insert_container_with_txn again for each nested child, so a whole subtree is written parent
  // first.
  return source->attach(txn, *attached_, id);
}

// When the key already holds a map, that map is returned and `child` is left unused. A key holding
// null counts as free, so the null is replaced; another kind of container or a plain value is an
// error and stays untouched.
QuibResult<MapHandler> MapHandler::get_or_create_container(std::string_view key, MapHandler child) {
  std::optional<ValueOrHandlerEntry> entry = get_value_or_handler(key);
  if (entry) {
    if (const Handler* h = entry->as_handler()) {
      if (auto m = h->into_map()) return std::move(*m);
      return std::unexpected(
          QuibError::ArgErr{fmt::format("Expected value type {} but found {}", "Map", ::quib::debug_string(h->kind()))});
    }
    if (!entry->as_value()->is_null()) {
      return std::unexpected(QuibError::ArgErr{
          fmt::format("Expected value type {} but found Value({})", "Map", ::quib::debug_string(*entry->as_value()))});
    }
  }
  return insert_container(key, std::move(child));
}

// Tries the cheapest form first: a single entry from stored bytes, then the container's whole
// value, then the decoded map state. Each path gives none for a missing key, and also when the
// stored data cannot be read.
std::optional<QuibValue> MapHandler::get_value(std::string_view key) const {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    auto it = detached_->entries.find(std::string(key));
    if (it == detached_->entries.end()) return std::nullopt;
    return it->second.to_value();
  }
  {
    // A map still held as stored bytes answers from its value alone, which
    // costs less than decoding its whole state; the value stays cached.
    auto state = attached_->doc->state.lock();
    auto stored = (*state)->store().get_or_create_mut(attached_->container_idx, StateContext{attached_->doc->arena});
    if (!stored) return std::nullopt;
    ContainerWrapper& w = **stored;
    if (!w.has_state() && !w.has_value() && w.has_bytes() && w.kind() == ContainerType::Map) {
      // One key of a map that was only stored: its other entries are not
      // made, so a write to one task does not decode the whole tasks map.
      auto entry = w.stored_map_entry(attached_->container_idx, key);
      if (!entry) return std::nullopt;
      return std::move(*entry);
    }
    // Reached without decoded state when the value is already cached, for instance after an
    // earlier read of the whole map, or when there are no stored bytes to pick one entry from.
    if (!w.has_state() && w.kind() == ContainerType::Map) {
      auto value = w.get_value(attached_->container_idx);
      if (!value) return std::nullopt;
      const QuibMapValue* map = value->as_map();
      if (map == nullptr) return std::nullopt;
      auto it = map->get().find(key);
      if (it == map->get().end()) return std::nullopt;
      return it->second;
    }
  }
  // Has to stay outside the block above: with_map_state takes the state lock itself, so the
  // earlier guard must be gone by now.
  auto v = with_map_state(*attached_, [&](const MapState& m) { return m.get(key); });
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<ValueOrHandlerEntry> MapHandler::get_value_or_handler(std::string_view key) const {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    auto it = detached_->entries.find(std::string(key));
    if (it == detached_->entries.end()) return std::nullopt;
    // Returns the entry itself and not a result of get_value, which would reduce a detached child
    // to its placeholder id and lose the way to its content.
    return it->second;
  }
  std::optional<QuibValue> v = get_value(key);
  if (!v) return std::nullopt;
  return entry_from_value(std::move(*v), attached_->doc);
}

std::optional<ValueOrChild> MapHandler::get(std::string_view key) const {
  std::optional<ValueOrHandlerEntry> e = get_value_or_handler(key);
  if (!e) return std::nullopt;
  if (const Handler* h = e->as_handler()) return to_child(*h);
  return ValueOrChild(*e->as_value());
}

namespace {

// The live entries in ascending key order.
std::vector<std::pair<std::string, ValueOrHandlerEntry>> entries_of(const MapHandler& m,
                                                                    const std::shared_ptr<std::mutex>& mu,
                                                                    const std::shared_ptr<DetachedMapState>& detached) {
  std::vector<std::pair<std::string, ValueOrHandlerEntry>> out;
  if (const auto& a = m.attached()) {
    std::vector<std::pair<std::string, QuibValue>> raw;
    // Values are just copied out under the state lock; the handlers are made afterwards, once it
    // is released. If the state does not decode, the lambda is not run and the map lists as empty.
    with_map_state(*a, [&](const MapState& s) {
      for (const auto& [k, v] : s.entries()) {
        // A deleted key can remain in the state as an entry without a value. It is not live, so it
        // is skipped.
        if (v.value) raw.emplace_back(std::string(k.as_str()), *v.value);
      }
      // with_map_state wraps the result in an optional, which cannot hold void, so the lambda
      // returns a dummy.
      return 0;
    });
    for (auto& [k, v] : raw) out.emplace_back(std::move(k), entry_from_value(std::move(v), a->doc));
  } else {
    std::lock_guard lock(*mu);
    for (const auto& [k, e] : detached->entries) out.emplace_back(k, e);
  }
  // Detached entries come out of a hash map in no fixed order. The comparison is by bytes, so "10"
  // sorts before "9" and "Z" before "a".
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

}  // namespace

std::vector<std::string> MapHandler::keys() const {
  std::vector<std::string> out;
  for (auto& [k, e] : entries_of(*this, mu_, detached_)) out.push_back(std::move(k));
  return out;
}

void MapHandler::for_each(const std::function<void(std::string_view, const ValueOrHandlerEntry&)>& f) const {
  // The callback gets a snapshot and runs with no lock held, so it may read or edit this map;
  // entries added or removed meanwhile do not change the walk.
  for (const auto& [k, e] : entries_of(*this, mu_, detached_)) f(k, e);
}

std::size_t MapHandler::len() const {
  // An undecodable state counts as 0 entries, in line with keys() and for_each.
  if (attached_) return with_map_state(*attached_, [](const MapState& m) { return m.len(); }).value_or(0);
  std::lock_guard lock(*mu_);
  return detached_->entries.size();
}

QuibValue MapHandler::to_value() const {
  if (attached_) return attached_->get_value();
  std::lock_guard lock(*mu_);
  QuibValueMap map;
  for (const auto& [k, e] : detached_->entries) map.emplace(k, e.to_value());
  return QuibValue::from_map(std::move(map));
}

QuibResult<QuibValue> MapHandler::get_deep_value() const {
  if (attached_) {
    auto state = attached_->doc->state.lock();
    return (*state)->get_container_deep_value(attached_->container_idx);
  }
  QuibValueMap map;
  // Walks a copied list so that this map's mutex is free again while each child map takes its own
  // lock in the recursion. The first child that fails ends the read with its error.
  for (const auto& [k, e] : entries_of(*this, mu_, detached_)) {
    if (const Handler* h = e.as_handler()) {
      if (const MapHandler* child = h->get_if<MapHandler>()) {
        auto v = child->get_deep_value();
        if (!v) return v;
        map.emplace(k, std::move(*v));
        continue;
      }
    }
    map.emplace(k, e.to_value());
  }
  return QuibValue::from_map(std::move(map));
}

// Replays the entries as ordinary ops on the new container. For {a: 1, m: {b: 2}} that is three
// ops: a set to 1, m set to a new container, and b set to 2 inside it; a and m may come in either
// order, as the entries are hashed.
QuibResult<MapHandler> MapHandler::attach(Transaction& txn, const AttachedHandler& parent,
                                          const ContainerID& id) const {
  if (!attached_) {
    // Held across the whole replay, including the recursion into children, which lock their own
    // records. A map that contained itself would block here on its own mutex, which is why
    // insert_container refuses such a child.
    std::lock_guard lock(*mu_);
    MapHandler target(make_attached(id, parent.doc, ContainerType::Map));
    for (const auto& [k, e] : detached_->entries) {
      if (const Handler* h = e.as_handler()) {
        auto r = target.insert_container_with_txn(txn, k, *h);
        if (!r) return std::unexpected(r.error());
      } else {
        auto r = target.insert_with_txn(txn, k, *e.as_value());
        if (!r) return std::unexpected(r.error());
      }
    }
    // Notes in the shared record where the content went, once every entry has been written. This
    // handle's own attached_ stays empty, so it goes on editing its in-memory entries and not the
    // new container.
    detached_->attached = *target.attached_;
    return target;
  }
  // An attached source is read into detached form first. The copy has no attached_, so the second
  // call takes the branch above and the recursion goes one step deep.
  auto copy = detached_copy();
  if (!copy) return std::unexpected(copy.error());
  return copy->attach(txn, parent, id);
}

QuibResult<MapHandler> MapHandler::detached_copy() const {
  // A detached map is returned as another handle of the same record, not as a separate copy of its
  // entries.
  if (!attached_) return *this;
  MapHandler copy = new_detached();
  // The state lock is released when this returns; it must be, because detached_entry below reads
  // each child's content and locks the state again.
  QuibValue value = attached_->get_value();
  const QuibMapValue* map = value.as_map();
  QUIB_ASSERT_MSG(map != nullptr, "a map's value must be a Map");
  for (const auto& [k, v] : map->get()) {
    auto e = handler_detail::detached_entry(v, attached_->doc);
    if (!e) return std::unexpected(e.error());
    copy.detached_->entries.insert_or_assign(std::string(k), std::move(*e));
  }
  return copy;
}

std::string MapHandler::debug_string() const {
  if (attached_) return "MapHandler " + display(attached_->id);
  return "MapHandler Detached";
}

// ---- Handler ----

namespace {

// A root that no op names yet is registered without being listed: a peer
// that imports the history has no such root, and the document's value and
// exports must show what the history holds. The transaction lists the root
// at its first op.
ContainerIdx attached_idx(const SharedArena& arena, const ContainerID& id) {
  if (!id.is_root()) return arena.register_container(id);
  if (std::optional<ContainerIdx> known = arena.id_to_idx(id)) {
    const std::vector<ContainerIdx> listed = arena.root_containers();
    // Registering a root also lists it, so a root that is known but still unlisted is returned by
    // its index without registering it again.
    if (std::ranges::find(listed, *known) == listed.end()) return *known;
    return arena.register_container(id);
  }
  ContainerIdx idx = arena.register_container(id);
  // Undoes the listing that the registration just made, while the index stays valid for the
  // handler.
  arena.unlist_roots({idx});
  return idx;
}

}  // namespace

// The variant is chosen from the type inside the id, not from what the state holds. A container
// type this engine does not know still gets a handler, so such a child can be passed around and
// read.
Handler Handler::new_attached(const ContainerID& id, std::shared_ptr<DocInner> doc) {
  ContainerType kind = id.container_type();
  AttachedHandler a{id, doc, attached_idx(doc->arena, id)};
  switch (kind.kind()) {
    case ContainerType::Kind::kText:
      return TextHandler(std::move(a));
    case ContainerType::Kind::kMap:
      return MapHandler(std::move(a));
    case ContainerType::Kind::kList:
      return ListHandler(std::move(a));
    case ContainerType::Kind::kMovableList:
      return MovableListHandler(std::move(a));
    case ContainerType::Kind::kTree:
      return TreeHandler(std::move(a));
    case ContainerType::Kind::kUnknown:
      return UnknownHandler(std::move(a));
  }
  QUIB_UNREACHABLE();
}

// The pointer leads into this Handler's own variant, so it is valid only while the Handler lives
// and is not assigned to. It is null exactly for a detached handler.
const AttachedHandler* Handler::attached() const {
  return std::visit(
      [](const auto& h) -> const AttachedHandler* {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, UnknownHandler>) {
          return &h.attached();
        } else {
          return h.attached() ? &*h.attached() : nullptr;
        }
      },
      v_);
}

bool Handler::is_attached() const { return attached() != nullptr; }

ContainerType Handler::kind() const {
  if (const AttachedHandler* a = attached()) return a->id.container_type();
  // The cases follow the order of Handler::Variant and must change with it. Index 5, the unknown
  // handler, needs no case: it is attached, so the test above has already answered.
  switch (v_.index()) {
    case 0:
      return ContainerType::Text;
    case 1:
      return ContainerType::Map;
    case 2:
      return ContainerType::List;
    case 3:
      return ContainerType::MovableList;
    case 4:
      return ContainerType::Tree;
  }
  QUIB_UNREACHABLE();
}

ContainerID Handler::id() const {
  if (const AttachedHandler* a = attached()) return a->id;
  return detached_placeholder_id(kind());
}

std::optional<MapHandler> Handler::into_map() const {
  if (const MapHandler* m = get_if<MapHandler>()) return *m;
  return std::nullopt;
}

// Reads the content of the container, so a text gives its string. ValueOrHandlerEntry::to_value
// differs: it gives a child as its id.
QuibValue Handler::to_value() const {
  return std::visit(
      [](const auto& h) -> QuibValue {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, MapHandler> || std::is_same_v<H, ListHandler> ||
                      std::is_same_v<H, MovableListHandler> || std::is_same_v<H, TreeHandler>) {
          return h.to_value();
        } else if constexpr (std::is_same_v<H, TextHandler>) {
          return QuibValue::from_string(h.to_string());
        } else {
          static_assert(std::is_same_v<H, UnknownHandler>);
          return h.attached().get_value();
        }
      },
      v_);
}

QuibResult<Handler> Handler::attach(Transaction& txn, const AttachedHandler& parent, const ContainerID& id) const {
  return std::visit(
      [&](const auto& h) -> QuibResult<Handler> {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, UnknownHandler>) {
          return Handler(UnknownHandler(make_attached(id, h.attached().doc, id.container_type())));
        } else {
          auto r = h.attach(txn, parent, id);
          if (!r) return std::unexpected(r.error());
          // The typed result goes back into the same alternative it came from;
          // MapHandler::insert_container depends on this when it unwraps a map without checking.
          return Handler(std::move(*r));
        }
      },
      v_);
}

QuibResult<Handler> Handler::detached_copy() const {
  return std::visit(
      [&](const auto& h) -> QuibResult<Handler> {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, UnknownHandler> || std::is_same_v<H, TextHandler>) {
          return *this;
        } else {
          auto r = h.detached_copy();
          if (!r) return std::unexpected(r.error());
          return Handler(std::move(*r));
        }
      },
      v_);
}

const void* Handler::detached_state() const {
  return std::visit(
      [](const auto& h) -> const void* {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, UnknownHandler>) {
          return nullptr;
        } else {
          // Serves as an identity to compare and not as access to the record: the kinds have
          // different record types, all given as a plain address.
          return h.detached_.get();
        }
      },
      v_);
}

// Example: map A already holds B, and A is now to be inserted into B. The walk starts at A, whose
// record is not B's, queues the child B, then meets B's record and returns true, so the insert is
// refused.
bool Handler::detached_holds(const void* state) const {
  // Walks the detached records below this one; a record met twice is
  // looked at once.
  std::vector<Handler> work{*this};
  std::unordered_set<const void*> seen;
  while (!work.empty()) {
    Handler h = std::move(work.back());
    work.pop_back();
    const void* record = h.detached_state();
    // An attached handler has no detached record, so the walk stops there; inserting it copies its
    // content instead of nesting it. The `seen` set keeps a child reachable by several paths from
    // being walked again.
    if (record == nullptr || !seen.insert(record).second) continue;
    if (record == state) return true;
    // Children are queued under the lock and visited after it is released, so the walk holds one
    // record's mutex at a time.
    auto visit_entry = [&](const ValueOrHandlerEntry& e) {
      if (const Handler* child = e.as_handler()) work.push_back(*child);
    };
    if (const MapHandler* m = h.get_if<MapHandler>()) {
      std::lock_guard lock(*m->mu_);
      for (const auto& [k, e] : m->detached_->entries) visit_entry(e);
    } else if (const ListHandler* l = h.get_if<ListHandler>()) {
      std::lock_guard lock(*l->mu_);
      for (const auto& e : l->detached_->value) visit_entry(e);
    } else if (const MovableListHandler* ml = h.get_if<MovableListHandler>()) {
      std::lock_guard lock(*ml->mu_);
      for (const auto& e : ml->detached_->value) visit_entry(e);
    } else if (const TreeHandler* t = h.get_if<TreeHandler>()) {
      std::lock_guard lock(*t->mu_);
      // A tree node's meta map can itself hold containers, so it is walked like any other child.
      for (const auto& [id, node] : t->detached_->nodes) work.push_back(Handler(node.meta));
    }
  }
  return false;
}

// Turns one value of an attached container into a detached entry. A plain value is kept; a
// container id is resolved to a handler and copied, which for a map calls back here for each of
// its own entries. The caller must not hold the state lock, as the copy reads the state.
QuibResult<ValueOrHandlerEntry> handler_detail::detached_entry(const QuibValue& v, const std::shared_ptr<DocInner>& doc) {
  const ContainerID* id = v.as_container();
  if (id == nullptr) return ValueOrHandlerEntry(v);
  auto copy = Handler::new_attached(*id, doc).detached_copy();
  if (!copy) return std::unexpected(copy.error());
  return ValueOrHandlerEntry(std::move(*copy));
}

std::string Handler::debug_string() const {
  // Indexed by the variant's index, so the order has to match Handler::Variant.
  static constexpr const char* kNames[] = {"Text", "Map", "List", "MovableList", "Tree", "Unknown"};
  std::string inner;
  if (const MapHandler* m = get_if<MapHandler>()) {
    inner = m->debug_string();
  } else if (const ListHandler* l = get_if<ListHandler>()) {
    inner = l->debug_string();
  } else if (const MovableListHandler* ml = get_if<MovableListHandler>()) {
    inner = ml->debug_string();
  } else if (const TreeHandler* t = get_if<TreeHandler>()) {
    inner = t->debug_string();
  } else if (const TextHandler* t = get_if<TextHandler>()) {
    inner = t->debug_string();
  } else {
    inner = "UnknownHandler";
  }
  return fmt::format("{}({})", kNames[v_.index()], inner);
}

}  // namespace quib
