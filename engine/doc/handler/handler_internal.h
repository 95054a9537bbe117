// What the handler kinds share inside the engine: making attached handlers,
// reaching a container's state under the state lock, finding the open
// transaction, and the failures every kind reports alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/common/assert.h"
#include "engine/common/debug.h"
#include "engine/doc/handler.h"
#include "engine/doc/doc_inner.h"
#include "engine/doc/txn.h"

namespace quib::handler_detail {

// The attached handler of `id` in `doc`, registering the id.
// Requires: `id` is of `kind` (the callers always make it so).
inline AttachedHandler make_attached(const ContainerID& id, const std::shared_ptr<DocInner>& doc,
                                     ContainerType kind) {
  QUIB_ASSERT_MSG(id.container_type() == kind, "an attached handler's id must be of the handler's kind");
  return AttachedHandler{id, doc, doc->arena.register_container(id)};
}

// Runs `f(const S&)` on the container's state under the state lock, through
// the read-only accessor (stored bytes stay cached); none when the stored
// state does not decode. Stops the process when the state is of another
// kind than S.
template <class S, class F>
auto read_state(const AttachedHandler& a, F&& f) -> std::optional<decltype(f(std::declval<const S&>()))> {
  auto state = a.doc->state.lock();
  auto w = (*state)->store().get_or_create_mut(a.container_idx, StateContext{a.doc->arena});
  if (!w) return std::nullopt;
  auto cs = (*w)->get_state(a.container_idx);
  if (!cs) return std::nullopt;
  const S* s = (*cs)->template as<S>();
  QUIB_ASSERT_MSG(s != nullptr, "a handler's container state must be of the handler's kind");
  return f(*s);
}

// The same with the state for change (a tree's position generator draws
// from its random source).
template <class S, class F>
auto write_state(const AttachedHandler& a, F&& f) -> std::optional<decltype(f(std::declval<S&>()))> {
  auto state = a.doc->state.lock();
  auto w = (*state)->store().get_or_create_mut(a.container_idx, StateContext{a.doc->arena});
  if (!w) return std::nullopt;
  auto cs = (*w)->get_state_mut(a.container_idx);
  if (!cs) return std::nullopt;
  S* s = (*cs)->template as<S>();
  QUIB_ASSERT_MSG(s != nullptr, "a handler's container state must be of the handler's kind");
  return f(*s);
}

// Runs `edit(txn)` with the document's open transaction, opening one under
// auto-commit. Errors: AutoCommitNotStarted; the edit's.
QuibResult<void> edit_in_txn(const std::shared_ptr<DocInner>& doc,
                             const std::function<QuibResult<void>(Transaction&)>& edit);

inline QuibError out_of_bound(std::uint64_t pos, std::uint64_t len, const char* file, int line) {
  return QuibError::OutOfBound{pos, len, fmt::format("Position: {}:{}", file, line)};
}
#define QUIB_OUT_OF_BOUND(pos, len) ::quib::handler_detail::out_of_bound((pos), (len), __FILE__, __LINE__)

inline QuibError container_value_refused() {
  return QuibError::ArgErr{
      "Cannot insert a QuibValue::Container directly. To create child container, use insert_container"};
}

inline QuibError self_insert_refused() {
  return QuibError::ArgErr{"Cannot insert a detached container into itself or its descendant"};
}

// An entry read from a state: a container value becomes its handler.
inline ValueOrHandlerEntry entry_from_value(QuibValue v, const std::shared_ptr<DocInner>& doc) {
  if (const ContainerID* id = v.as_container()) return ValueOrHandlerEntry(Handler::new_attached(*id, doc));
  return ValueOrHandlerEntry(std::move(v));
}

// A detached entry copied from a value read from `doc`: a child container
// becomes a detached copy of it.
QuibResult<ValueOrHandlerEntry> detached_entry(const QuibValue& v, const std::shared_ptr<DocInner>& doc);

inline std::string display_string(const ContainerID& id) {
  std::string s;
  display_fmt(s, id);
  return s;
}

// The id of the child that the transaction's next op creates.
inline ContainerID next_child_id(const Transaction& txn, ContainerType kind) {
  return ContainerID::new_normal(ID(txn.peer(), txn.next_counter()), kind);
}

// ---- A detached list's content: the list and the movable list keep theirs
// as one vector of values and handlers, under the handler's own mutex. ----

inline std::optional<ValueOrHandlerEntry> detached_entry(std::mutex& mu, const DetachedListState& list,
                                                         std::uint64_t pos) {
  std::lock_guard lock(mu);
  if (pos >= list.value.size()) return std::nullopt;
  return list.value[pos];
}

inline QuibValue detached_list_value(std::mutex& mu, const DetachedListState& list) {
  std::lock_guard lock(mu);
  QuibValueList items;
  for (const auto& e : list.value) items.push_back(e.to_value());
  return QuibValue::from_list(std::move(items));
}

inline QuibResult<void> detached_insert(std::mutex& mu, DetachedListState& list, std::uint64_t pos,
                                        ValueOrHandlerEntry entry) {
  std::lock_guard lock(mu);
  if (pos > list.value.size()) return std::unexpected(QUIB_OUT_OF_BOUND(pos, list.value.size()));
  list.value.insert(list.value.begin() + static_cast<std::ptrdiff_t>(pos), std::move(entry));
  return {};
}

inline QuibResult<void> detached_delete(std::mutex& mu, DetachedListState& list, std::uint64_t pos,
                                        std::uint64_t len) {
  std::lock_guard lock(mu);
  const std::uint64_t n = list.value.size();
  if (pos > n || len > n - pos) return std::unexpected(QUIB_OUT_OF_BOUND(pos + len, n));
  auto first = list.value.begin() + static_cast<std::ptrdiff_t>(pos);
  list.value.erase(first, first + static_cast<std::ptrdiff_t>(len));
  return {};
}

// Runs `insert(txn)`, which gives the new child's handler, in the open
// transaction or one of its own.
template <class F>
QuibResult<Handler> insert_child_in_txn(const std::shared_ptr<DocInner>& doc, F&& insert) {
  std::optional<Handler> result;
  auto r = edit_in_txn(doc, [&](Transaction& txn) -> QuibResult<void> {
    auto h = insert(txn);
    if (!h) return std::unexpected(h.error());
    result.emplace(std::move(*h));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return std::move(*result);
}

}  // namespace quib::handler_detail
