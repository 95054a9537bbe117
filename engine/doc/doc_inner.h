// The insides of a QuibDoc, for the engine's own code.
//
// Handlers, transactions, checkout and the snapshot export reach a document
// through the record every handle shares (DocInner). Callers of the library
// use engine/doc/quib.h only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/blob/blob_header.h"
#include "engine/blob/import_changes.h"
#include "engine/common/lock.h"
#include "engine/container/richtext/config.h"
#include "engine/diff_calc/diff_calc.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/doc/quib.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/change_store_source.h"
#include "engine/oplog/oplog.h"
#include "engine/shared_arena/shared_arena.h"
#include "engine/state/app_state.h"

namespace quib {

// The document's shared settings. Each is a shared cell: the op log, the
// state and the change store see a change at once.
struct Configure {
  // The style configuration of rich text; a new document gets the default
  // (StyleConfigMap::default_rich_text_config).
  std::shared_ptr<SharedStyleConfig> text_styles = std::make_shared<SharedStyleConfig>();
  // A commit given no timestamp is stamped with the current time.
  std::shared_ptr<std::atomic<bool>> stamp_commit_time = std::make_shared<std::atomic<bool>>(false);
  MergeInterval change_merge_interval = make_merge_interval(1000);
  std::shared_ptr<std::atomic<bool>> detached_editing = std::make_shared<std::atomic<bool>>(false);
  // Deep-value hiding of empty roots: state.hidden_roots is the set of roots
  // to hide when empty (empty_roots_to_hide), state.hide_empty_roots hides
  // every empty root (hide_all_empty_roots).
  StateConfig state;
};

// Hands each document event to the subscribers that asked for it: those of
// a container get the parts that concern it or a container below it, the
// document-wide ones (after them) all of it. An event emitted while this
// thread is delivering to a key it involves waits in a queue and is
// delivered after that delivery ends.
class Observer {
 public:
  explicit Observer(SharedArena arena) : arena_(std::move(arena)) {}

  // Registers a subscriber: of one container, or of the whole document.
  Subscription subscribe(std::optional<ContainerIdx> key, EventCallback callback);
  void emit(DocEvent event);
  // One delivery attempt; false when the event was queued instead.
  bool deliver(DocEvent& event);
  bool is_empty() const { return subscribers_.is_empty(); }

 private:
  SubscriberSet<std::optional<ContainerIdx>, std::shared_ptr<EventCallback>> subscribers_;
  std::mutex queue_mu_;
  std::deque<DocEvent> queue_;
  SharedArena arena_;
};

using TxnSlot = OrderedMutex<std::unique_ptr<Transaction>>;
using TxnGuard = OrderedMutexGuard<std::unique_ptr<Transaction>>;
using OpLogMutex = OrderedMutex<std::unique_ptr<OpLog>>;
using StateMutex = OrderedMutex<std::unique_ptr<AppState>>;

// The pieces of an op log and its state that are built together.
struct DocCore {
  std::shared_ptr<ChangeStoreSource> source;
  std::unique_ptr<OpLog> oplog;
  std::shared_ptr<ContainerHistoryCache> history;
  std::unique_ptr<AppState> state;
};

// The record every handle of a document shares. Engine-internal: handlers
// and transactions reach the document through it.
struct DocInner : std::enable_shared_from_this<DocInner> {
  DocInner(SharedArena arena, Configure config, std::shared_ptr<std::atomic<PeerID>> peer, DocCore core);
  DocInner(const DocInner&) = delete;
  DocInner& operator=(const DocInner&) = delete;

  bool can_edit() const { return !detached.load() || config.detached_editing->load(); }

  SharedArena arena;
  Configure config;
  std::shared_ptr<std::atomic<PeerID>> peer;
  std::shared_ptr<LockGroup> lock_group;
  std::shared_ptr<ChangeStoreSource> source;    // replaced with the op log (under its lock)
  std::shared_ptr<ContainerHistoryCache> history;  // likewise
  OpLogMutex oplog;
  StateMutex state;
  TxnSlot txn;
  OrderedMutex<std::unique_ptr<DiffCalculator>> diff_calculator;
  std::shared_ptr<Observer> observer;
  std::atomic<bool> auto_commit{false};
  std::atomic<bool> detached{false};
  std::shared_ptr<SubscriberSetWithQueue<UnitKey, std::vector<std::uint8_t>>> local_update_subscribers;
  std::shared_ptr<SubscriberSetWithQueue<UnitKey, ID>> peer_change_subscribers;
  std::shared_ptr<SubscriberSetWithQueue<UnitKey, PreCommitPayload>> pre_commit_subscribers;
  std::shared_ptr<SubscriberSetWithQueue<UnitKey, PeerID>> first_commit_subscribers;
};

// An empty op log and state over `arena`, wired as a document needs them.
DocCore make_doc_core(const SharedArena& arena, const Configure& config,
                      const std::shared_ptr<std::atomic<PeerID>>& peer);

// Switches auto-commit on and opens the implicit transaction when the
// document can be edited and none is open. Errors: the transaction could not
// start (counter continuity); the slot is left empty then.
QuibResult<void> start_auto_commit(const std::shared_ptr<DocInner>& doc);

// The record behind `doc`.
const std::shared_ptr<DocInner>& doc_inner(const QuibDoc& doc);

// The one commit routine (see quib.cpp). Returns the options an empty
// transaction handed back (unless dropped) and the still-locked slot
// (absent when the transaction was renewed at once).
std::pair<std::optional<CommitOptions>, std::optional<TxnGuard>> commit_internal(QuibDoc& doc, CommitOptions options,
                                                                                 bool keep_empty_options);
// Opens the next implicit transaction when auto-commit is on and the slot
// is empty, applying `options`.
void renew_txn_if_auto_commit(QuibDoc& doc, std::optional<CommitOptions> options);
// Runs `f(Transaction*)` with the slot locked: the open transaction, or
// null when none is open.
template <class F>
decltype(auto) with_txn(QuibDoc& doc, F&& f) {
  TxnGuard g = doc_inner(doc)->txn.lock();
  return f(g->get());
}

// QuibDoc::checkout and checkout_to_latest without the commit, for callers
// that hold the transaction slot (else the process stops). The first
// delivers nothing: the recorded diff waits for emit_events or
// drop_pending_events.
QuibResult<void> checkout_without_emitting(QuibDoc& doc, const Frontiers& frontiers, bool to_shrink_frontiers);
QuibResult<void> checkout_to_latest_without_commit(QuibDoc& doc);

}  // namespace quib
