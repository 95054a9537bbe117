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

  LocalEdit(LocalEdit&&) = default;
  LocalEdit(const LocalEdit&) = delete;
  LocalEdit& operator=(const LocalEdit&) = delete;
  LocalEdit& operator=(LocalEdit&&) = delete;

  AppState& state() const { return **state_; }
  const Transaction& txn() const { return txn_; }

  // Transaction::apply_local_op under the held locks, with its errors.
  QuibResult<void> apply(ContainerIdx container, LocalOpContent&& content, EventHint&& hint) {
    return txn_.apply_locked(*doc_, **oplog_, **state_, container, std::move(content), std::move(hint));
  }

 private:
  LocalEdit(Transaction& txn, std::shared_ptr<DocInner> doc)
      : txn_(txn), doc_(std::move(doc)), oplog_(doc_->oplog.lock()), state_(doc_->state.lock()) {}

  Transaction& txn_;
  std::shared_ptr<DocInner> doc_;
  // Declared in lock order, so that they are released in reverse.
  OrderedMutexGuard<std::unique_ptr<OpLog>> oplog_;
  OrderedMutexGuard<std::unique_ptr<AppState>> state_;
};

inline std::optional<LocalEdit> LocalEdit::begin(Transaction& txn, const std::shared_ptr<DocInner>& handler_doc) {
  std::shared_ptr<DocInner> doc = txn.doc_.lock();
  if (!doc || doc.get() != handler_doc.get()) return std::nullopt;
  return LocalEdit(txn, std::move(doc));
}

}  // namespace quib
