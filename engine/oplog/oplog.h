#pragma once
// A document's history: every change it holds (in its store), their causal
// graph, the changes that wait for missing dependencies, and the version the
// history has reached. insert_new_change is the single door through which
// local commits and imports add changes.
//
// The whole op log sits behind the document's op-log lock: every call below
// requires it held.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/oplog/change_store_source.h"
#include "engine/oplog/dag.h"
#include "engine/oplog/oplog_store.h"
#include "engine/oplog/pending_changes.h"
#include "engine/oplog/quib_dag.h"
#include "engine/version/version.h"

namespace quib {

// The per-container history cache that the diff calculation keeps. The op
// log feeds it every new change once it has been built.
class ChangeHistorySink {
 public:
  virtual ~ChangeHistorySink() = default;
  virtual void add_change(const Change& change) = 0;
};

// Registers the child containers that a change's ops refer to, with the op's
// container as their parent.
using ChildContainerRegistrar = std::function<void(const Change& change)>;

// What a diff between two versions walks over: the common ancestor, the shape
// of the move, and a causal iteration over the nodes from the ancestor to the
// merged version, its first item already taken.
struct CausalWalk {
  Frontiers ancestor;
  VersionVector ancestor_vv;
  VersionVector merged_vv;
  AncestorMode mode = AncestorMode::Checkout;
  DagCausalIter<QuibDag> iter;
  std::optional<DagCausalIter<QuibDag>::Item> first;
};

class OpLog {
 public:
  // `detached_editing`: the document's shared detached-editing flag (a new
  // false flag when null).
  explicit OpLog(std::shared_ptr<OpLogStore> store, std::shared_ptr<std::atomic<bool>> detached_editing = nullptr);
  // An op log kept in a change store, which change_store() then hands out
  // (the blob encoders read and write its blocks directly).
  explicit OpLog(std::shared_ptr<ChangeStoreSource> store,
                 std::shared_ptr<std::atomic<bool>> detached_editing = nullptr);
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  QuibDag& dag() { return dag_; }
  const QuibDag& dag() const { return dag_; }
  OpLogStore& store() { return *store_; }
  // The change store the op log is kept in; null when it was built over
  // another store.
  ChangeStore* change_store() { return change_source_ ? &change_source_->change_store() : nullptr; }
  const VersionVector& vv() const { return dag_.vv(); }
  const Frontiers& frontiers() const { return dag_.frontiers(); }
  const PendingChanges& pending_changes() const { return pending_; }

  // Installs the history cache: it is fed every new change.
  void set_history_cache(std::shared_ptr<ChangeHistorySink> cache);
  // The installed history cache; null when none is. Shared: it outlives the
  // call.
  std::shared_ptr<ChangeHistorySink> history_cache();
  void set_child_container_registrar(ChildContainerRegistrar registrar) { registrar_ = std::move(registrar); }

  // Adds a change whose dependencies are all in the op log; the store takes
  // it over. from_txn: the change a local transaction commits, whose ops were
  // announced through QuibDag::extend_pending_txn_node.
  // The store is asked first whether it can take the change: when it cannot
  // (a stored block it must extend does not decode) the error is returned
  // and nothing changes.
  // Requires: for an imported change vv[peer] == change.id.counter.
  QuibResult<void> insert_new_change(Change&& change, bool from_txn);
  // As above, for a caller that already knows the change's last op (a
  // transaction counts its ops as they are made), so that the ops are not
  // walked again to find it.
  // Requires: `last` is change_last_id(change).
  QuibResult<void> insert_new_change(Change&& change, bool from_txn, ID last) {
    return insert_ending_at(std::move(change), from_txn, last);
  }
  // As above, with a copy of `change`.
  QuibResult<void> insert_new_change(const Change& change, bool from_txn) {
    return insert_new_change(Change(change), from_txn);
  }

  // The latest insert: its last op and the Lamport time past it, and for a
  // local insert the timestamp of the stored change that now holds that op
  // (the earlier change's when the two merged in the store). What follows
  // that op (the next transaction, or the next of a peer's run of imported
  // changes) takes its Lamport time from here instead of from the graph.
  struct Tip {
    ID last;
    Lamport next_lamport = 0;
    std::optional<std::int64_t> timestamp;  // local inserts only
  };
  // The tip when the latest insert was local and `deps` is exactly its last
  // op, so that a transaction on `deps` starts from its next Lamport time and
  // its timestamp (which is max_timestamp(deps)); null otherwise.
  const Tip* local_tip_for(const Frontiers& deps) const;

  // With detached editing on, a local change at `counter` (not 0) must
  // continue the latest op of `peer` that its deps already include.
  QuibResult<void> check_counter_continuity(PeerID peer, Counter counter, const Frontiers& deps);

  // The part of `change` the op log does not hold yet; none when it holds
  // all of it.
  std::optional<Change> trim_known_ops(Change change) const;

  // Whether the ops that `change`'s deps reach include every earlier op of
  // its own peer and none of its own or later ones. A peer only writes at a
  // version that holds what it wrote before; a change that claims otherwise
  // (a corrupted peer id in a blob) would put two unordered runs under one
  // peer, which the causal walks cannot order.
  // Requires: every dep of `change` is in the graph.
  bool follows_own_history(const Change& change);

  // Whether every element a tree op, a sequence delete or a movable-list
  // move or set of `change` names belongs to the op's own container, as far as the op log
  // holds the op that made it. Tree nodes and list elements are named by
  // the ids of the ops that made them, so an id a corrupted blob points at
  // another container would mix two containers' elements (a node's meta
  // map, a list value).
  // Requires: `change` has its Lamport time.
  // Fails when a stored block the lookups need does not decode.
  QuibResult<bool> names_own_elements(const Change& change);

  // Lookups answered from the store.
  std::optional<ID> idlp_to_id(IdLp id);
  std::optional<Lamport> get_lamport_at(ID id);
  Lamport last_op_lamport(ID id);  // 4294967295 when no change holds id
  Lamport change_lamport(ID id);   // 0 when no change holds id
  // Requires: every id is held by a stored change.
  std::int64_t max_timestamp(const Frontiers& f);
  Lamport min_change_lamport(const std::vector<ID>& ids, Lamport initial);
  Lamport max_last_op_lamport(const std::vector<ID>& ids, Lamport initial);
  ID next_id(PeerID peer) const { return ID{peer, end_of(vv(), peer)}; }

  // Pending changes. push_pending_changes files changes that miss ops;
  // one that has become covered meanwhile is dropped and one that has become
  // ready is applied (with what it releases). apply_pending_changes releases
  // every waiting change that the ops in `worklist` (last ids of changes just
  // applied) make ready, transitively; `applied_spans` collects the ranges.
  // A store failure stops the release and is returned; the change that met
  // it is dropped.
  QuibResult<void> push_pending_changes(std::vector<Change> changes,
                                                      AppliedSpans* applied_spans = nullptr);
  QuibResult<void> apply_pending_changes(std::vector<ID> worklist,
                                                       AppliedSpans* applied_spans = nullptr);

  // The walk a diff from one version to another needs. Its ancestor lies at
  // or below the version each walked op was made on, so that a sequence
  // replayed from the ancestor places every op.
  // Requires: both versions are known to the graph. Fails when a stored
  // block the walk needs cannot be read.
  QuibResult<CausalWalk> iter_causal_from_common_ancestor(const VersionVector& from_vv,
                                                          const Frontiers& from_frontiers,
                                                          const VersionVector& to_vv, const Frontiers& to_frontiers);

 private:
  std::optional<StoredChange> change_at(ID id);
  // Gives a ready change the Lamport time its deps give, trims what is known,
  // records and inserts it; returns its last id, or none when nothing was new.
  QuibResult<std::optional<ID>> apply_ready_change(Change&& change, AppliedSpans* applied_spans);
  // insert_new_change of a change whose last op is `last`.
  QuibResult<void> insert_ending_at(Change&& change, bool from_txn, ID last);
  // Hands a change the store is about to take to the history cache and the
  // registrar.
  void announce(const Change& change);

  std::shared_ptr<OpLogStore> store_;
  std::shared_ptr<ChangeStoreSource> change_source_;
  QuibDag dag_;
  PendingChanges pending_;
  std::shared_ptr<std::atomic<bool>> detached_editing_;
  std::mutex history_mu_;
  std::shared_ptr<ChangeHistorySink> history_cache_;
  ChildContainerRegistrar registrar_;
  // Set by every insert that adds ops; cleared by one that adds none.
  std::optional<Tip> tip_;
};

}  // namespace quib
