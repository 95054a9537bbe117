#pragma once
// The causal graph of an op log. It is not stored: its nodes are built on
// demand from the blocks of the op log's store, newest block of a peer first,
// so opening a large document parses nothing until a query needs old history.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/dag.h"
#include "engine/oplog/dag_node.h"
#include "engine/oplog/oplog_store.h"
#include "engine/version/version.h"

namespace quib {

// Invariants:
//  1. For every peer the counters 0 .. vv[p] are covered exactly once: by the
//     trimmed history (below shallow_root_vv[p]), by the unparsed range
//     (up to unparsed_vv[p]), by parsed nodes, or by the pending transaction
//     node at the tail.
//  2. Nodes of one peer never overlap.
//  3. A dependency (on another peer) held by a parsed node is the last op of
//     its own node, or a deferred cut point, or lies before the shallow root.
//  4. Only a peer's last node is extended, and only while it has no successor.
//
// All calls run under the op log's lock; the three inner mutexes (taken in the
// order node map, unparsed vv, deferred cut points) let read-only queries load
// nodes through a shared reference.
class QuibDag {
 public:
  explicit QuibDag(std::shared_ptr<OpLogStore> store);
  QuibDag(const QuibDag&) = delete;
  QuibDag& operator=(const QuibDag&) = delete;

  // The node that holds `id` (or the pending transaction node when it holds
  // it), loading the peer's blocks on demand; null when no node holds it.
  DagNodePtr get_node(ID id);
  // Makes sure the node holding `id` is parsed (no-op for trimmed ops).
  void ensure_nodes_loaded_for(ID id);
  // Adds a block's node list (counter order, one peer) to the parsed nodes.
  // Requires: `nodes` is not empty and reaches the peer's unparsed end.
  void load_nodes_of_peer(DagNodeList nodes, PeerID peer);

  // The graph's half of inserting a change: moves vv and frontiers (unless
  // the transaction already did, from_txn), then extends the peer's last node
  // or adds one, and cuts the nodes the change depends on.
  // Requires: every dependency is in the graph; for an imported change
  // vv[peer] == change.id.counter; for a transaction's change the pending
  // node exists and vv[peer] is already the change's end.
  void handle_new_change(const Change& change, bool from_txn);

  // Records `count` ops of the open local transaction.
  // Requires: a later call continues the pending node exactly.
  void extend_pending_txn_node(const Frontiers& deps, PeerID peer, Counter start_counter, Lamport lamport,
                               std::size_t count);

  // Fills an empty graph (and its store) from a change-store image. Nothing
  // is parsed, except the node of a shallow root.
  // With `changes_unread`, the store reads only the image's versions (see
  // OpLogStore::decode_versions), for a document whose history is never
  // read.
  QuibResult<void> load_from_change_store(SharedBytes image, bool changes_unread = false);

  // Points an empty graph at a store that already holds every change up to
  // `vv` (one put back to a checkpoint), with the shallow root of `like`.
  // Nothing is parsed; nodes load from the store on demand.
  void adopt_store_version(VersionVector vv, Frontiers frontiers, const QuibDag& like);

  // Version and Lamport queries. A query that meets a block the store cannot
  // read counts a load failure (below) and gives no answer: none, or an
  // empty version from ensure_vv_for.
  ImVersionVector ensure_vv_for(const DagNodePtr& node) { return quib::ensure_vv_for(*this, node); }
  std::optional<ImVersionVector> try_ensure_vv_for(const DagNodePtr& node) {
    return quib::try_ensure_vv_for(*this, node);
  }
  std::optional<VersionVector> frontiers_to_vv(const Frontiers& f) { return quib::frontiers_to_vv(*this, f); }
  std::optional<ImVersionVector> vv_including(ID id);
  std::optional<Lamport> get_lamport(ID id) { return quib::get_lamport(*this, id); }
  Lamport next_lamport_for_deps(const Frontiers& deps) { return quib::next_lamport_for_deps(*this, deps); }
  std::optional<Lamport> try_next_lamport_for(const Frontiers& deps) { return quib::try_next_lamport_for(*this, deps); }
  bool has_changes_of(PeerID peer) const { return end_of(vv_, peer) > 0; }
  bool is_before_shallow_root(const Frontiers& f) const;
  bool has_reachable_frontiers(const Frontiers& f) const;
  template <class Visit>
  void travel_ancestors(ID id, Visit&& visit) {
    quib::travel_ancestors(*this, id, std::forward<Visit>(visit));
  }
  std::optional<std::vector<AncestorSearchEntry>> ancestor_search_entries(const Frontiers& f) {
    return quib::ancestor_search_entries(*this, f);
  }
  std::pair<Frontiers, AncestorMode> find_common_ancestor(const Frontiers& a, const Frontiers& b) {
    return quib::find_common_ancestor(*this, a, b);
  }

  const VersionVector& vv() const { return vv_; }
  const Frontiers& frontiers() const { return frontiers_; }
  const Frontiers& shallow_root_frontiers() const { return shallow_root_frontiers_; }
  const Frontiers& shallow_root_deps() const { return shallow_root_deps_; }
  const ImVersionVector& shallow_root_vv() const { return shallow_root_vv_; }
  DagNodePtr pending_txn_node() const { return pending_txn_node_; }

  // A block that cannot be read leaves its ops without nodes; every attempt
  // to load one counts a failure. An operation notes load_failures() before
  // it walks the graph and, when the count moved, fails with
  // failed_since(mark), the last error the store gave.
  std::uint64_t load_failures() const { return load_failures_.load(std::memory_order_relaxed); }
  QuibResult<void> failed_since(std::uint64_t mark) const;
  std::optional<QuibError> load_error() const;

  // Introspection of the lazy state.
  std::size_t parsed_node_count() const;
  DagNodeList parsed_nodes() const;
  VersionVector unparsed_vv() const;
  std::vector<ID> deferred_cut_points() const;

 private:
  // Under the node-map lock: the node holding `id` or null.
  DagNodePtr find_parsed(ID id) const;
  // Under the node-map lock: marks the node holding `dep` as having a
  // successor, cuts it right after `dep`, or defers the cut.
  void record_dependency(ID dep);
  void load_last_block_of(PeerID peer, Counter before);

  std::shared_ptr<OpLogStore> store_;
  mutable std::mutex node_map_mu_;
  std::map<ID, DagNodePtr> node_map_;
  Frontiers frontiers_;
  VersionVector vv_;
  Frontiers shallow_root_frontiers_;
  Frontiers shallow_root_deps_;
  ImVersionVector shallow_root_vv_;
  mutable std::mutex unparsed_mu_;
  VersionVector unparsed_vv_;
  mutable std::mutex deferred_mu_;
  std::set<ID> deferred_cut_points_;
  DagNodePtr pending_txn_node_;
  // The pending node of the last committed transaction, reused by the next
  // one when nothing else holds it.
  DagNodePtr spare_txn_node_;
  mutable std::mutex load_error_mu_;
  std::optional<QuibError> load_error_;
  std::atomic<std::uint64_t> load_failures_{0};
  void record_load_failure(QuibError error);
};

// Reduces frontiers to the ids no other id's history holds; fails with the
// first id the graph does not know.
inline std::expected<Frontiers, ID> shrink_frontiers(const Frontiers& f, QuibDag& dag) {
  return quib::shrink_frontiers<QuibDag>(f, dag);
}

}  // namespace quib
