// LocalEdit: one hold of a document's op-log and state locks, under which a
// handler plans an edit on the state and records its ops in the transaction.
//
// Planning and recording under separate acquisitions would take the state
// lock twice per edit; typing makes that the common cost. The locks are
// taken in the document's order (op log, then state) and released in
// reverse when the LocalEdit goes.
#pragma once

#include <memory>
#include <optional>

#include "engine/doc/doc_inner.h"
#include "engine/doc/txn.h"

namespace quib {

class LocalEdit {
 public:
  // Takes the locks of `txn`'s document. None when `handler_doc` is another
  // document or the transaction's document is gone: the handler then plans
  // on its own document and Transaction::apply_local_op reports why.
  // Requires: the calling thread holds no lock of the document but, at most,
  // its transaction slot.
  static std::optional<LocalEdit> begin(Transaction& txn, const std::shared_ptr<DocInner>& handler_doc);

  // Only begin makes one; the key keeps it so while the optional it returns
  // builds the edit in place (moving one would copy its guards' records).
  class Key {
    friend class LocalEdit;
    Key() = default;
  };
  LocalEdit(Key, Transaction& txn, DocInner& doc)
      : txn_(txn), doc_(doc), oplog_(doc.oplog.lock()), state_(doc.state.lock()) {}
  LocalEdit(LocalEdit&&) = default;
  LocalEdit(const LocalEdit&) = delete;
  LocalEdit& operator=(const LocalEdit&) = delete;
  LocalEdit& operator=(LocalEdit&&) = delete;

  AppState& state() const { return **state_; }
  const Transaction& txn() const { return txn_; }

  // Transaction::apply_local_op under the held locks, with its errors.
  // `known`: the container's state as the plan took it from state(), which
  // spares the op a second lookup.
  QuibResult<void> apply(ContainerIdx container, LocalOpContent&& content, EventHint&& hint,
                         ContainerState* known = nullptr) {
    return txn_.apply_locked(doc_, **oplog_, **state_, container, std::move(content), std::move(hint), known);
  }
  // Transaction::insert_text_locked under the held locks, with its errors.
  QuibResult<void> insert_text(ContainerIdx container, std::string_view text, std::uint32_t unicode_len,
                               std::uint32_t entity, std::uint32_t event, ContainerState* known) {
    return txn_.insert_text_locked(doc_, **oplog_, **state_, container, text, unicode_len, entity, event, known);
  }

 private:
  Transaction& txn_;
  // Kept alive by the handler's reference, which outlives the edit.
  DocInner& doc_;
  // Declared in lock order, so that they are released in reverse.
  OrderedMutexGuard<std::unique_ptr<OpLog>> oplog_;
  OrderedMutexGuard<std::unique_ptr<AppState>> state_;
};

inline std::optional<LocalEdit> LocalEdit::begin(Transaction& txn, const std::shared_ptr<DocInner>& handler_doc) {
  // Sharing the owner of the handler's live reference means the
  // transaction's document is alive and is the handler's; no reference of
  // our own is taken for each keystroke.
  if (!handler_doc || txn.doc_.owner_before(handler_doc) || handler_doc.owner_before(txn.doc_)) return std::nullopt;
  return std::optional<LocalEdit>(std::in_place, Key(), txn, *handler_doc);
}

}  // namespace quib
