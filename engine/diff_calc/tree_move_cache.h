// The replay state of one tree container, which the tree diff calculator
// moves backwards and forwards between versions.
//
// The place of a tree node at a version is decided by replaying the tree's
// create, move and delete ops in (Lamport, peer) order: an op that would put
// a node under itself or under one of its own descendants has no effect. The
// cache keeps every op it has replayed, grouped by the node it targets and
// marked effective or refused, plus the version vector of the ops it holds.
// A node hangs where its greatest effective op put it; a node without an
// effective op does not exist (Unexist).
//
// Invariant: every record's effective flag is what a replay of the records
// below it (in (Lamport, peer) order) gives. Callers keep it by applying
// ops only above every record held and by retreating only from the top;
// under it the effective parents never form a cycle.
//
// The parent-to-children cache beside it lists the children of a node at
// the move cache's version without a scan of every node; it lives for one
// diff computation and is kept in step by the diff.
//
// Locking: the move cache has no lock of its own; it sits in its tree's
// TreeOpGroup (engine/diff_calc/history_cache.h) behind that group's mutex, which
// every caller holds.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/fractional_index.h"
#include "engine/common/id.h"
#include "engine/change/op.h"
#include "engine/common/tree_parent.h"
#include "engine/state/tree_state.h"
#include "engine/version/version.h"

namespace quib {

// The op id of a node that has no effective op.
inline constexpr IdFull kNoTreeMoveOp{kPeerIdMax, 0, 0};

// Where an op puts its target: a delete in the deleted area, a create or
// move under its parent (the root when it names none, the deleted area when
// it names the reserved deleted-root id).
TreeParentRef tree_op_parent_ref(const TreeOp& op);
// The op's position; none for a delete.
std::optional<FractionalIndex> tree_op_position(const TreeOp& op);

// One replayed tree op. Ordered (and equal) by its id's Lamport time, then
// peer; the counter and the op take no part.
struct TreeMoveRecord {
  std::shared_ptr<const TreeOp> op;
  IdFull id;
  bool effective = false;
};

struct TreeMoveRecordOrder {
  bool operator()(const TreeMoveRecord& a, const TreeMoveRecord& b) const {
    return a.id.lamport != b.id.lamport ? a.id.lamport < b.id.lamport : a.id.peer < b.id.peer;
  }
};
using TreeMoveRecordSet = std::set<TreeMoveRecord, TreeMoveRecordOrder>;

// A node's place at the cache's version.
struct TreeNodePlace {
  TreeParentRef parent;
  std::optional<FractionalIndex> position;
  IdFull last_move;  // kNoTreeMoveOp when the node does not exist
};

class TreeMoveCache {
 public:
  TreeMoveCache() = default;
  TreeMoveCache(const TreeMoveCache&) = delete;
  TreeMoveCache& operator=(const TreeMoveCache&) = delete;

  // Whether `ancestor` is the node `parent` names or one of that node's
  // ancestors, following effective parents. A node unknown to the cache is
  // still the ancestor of a reference that names it, so a create under
  // itself is refused.
  bool is_ancestor_of(const TreeID& ancestor, const TreeParentRef& parent) const;
  // The node's parent, position and last effective op; Unexist, none and
  // kNoTreeMoveOp for a node without an effective op.
  TreeNodePlace parent_of(const TreeID& target) const;
  // The greatest effective record of the node; null for the deleted root,
  // an unknown node or one without an effective record. The pointer is
  // valid until the node's records change.
  const TreeMoveRecord* last_effective_move(const TreeID& target) const;
  // Whether a node hanging at `parent` is in the deleted area: the chain of
  // effective parents above it ends there. Root and Unexist are not.
  bool is_parent_deleted(const TreeParentRef& parent) const;

  // Adds a record, decides whether it is effective (it is unless it would
  // make its target its own ancestor, or its target is the deleted root)
  // and returns that. Sets the record's
  // peer in the version to its counter + 1.
  // Requires: the record lies above every record the cache holds.
  bool apply(TreeMoveRecord record);
  // Removes the record (same Lamport and peer) and takes its op out of the
  // version: the peer ends at its counter, or leaves the version at 0.
  // Requires: the target has records (else the process stops) and the
  // record is the greatest of the cache.
  void retreat(const TreeMoveRecord& record);
  // Adds records as they are, without cycle checks, raising the version to
  // hold each record's op and the op that created its target.
  void init_from_nodes(std::vector<TreeMoveRecord> records);

  const VersionVector& current_vv() const { return current_vv_; }
  void set_current_vv(VersionVector vv) { current_vv_ = std::move(vv); }
  // Every node that had records, with them (possibly none left).
  const std::unordered_map<TreeID, TreeMoveRecordSet>& nodes() const { return nodes_; }

 private:
  std::unordered_map<TreeID, TreeMoveRecordSet> nodes_;
  VersionVector current_vv_;
};

// The nodes of a tree state as records for TreeMoveCache::init_from_nodes,
// in the same order: each a create at its place, stamped with the node's
// last move op, effective. Requires: no node hangs under Unexist.
std::vector<TreeMoveRecord> node_records_to_moves(const std::vector<TreeNodeRecord>& nodes);

// One child as children_of lists it.
struct NodeChild {
  TreeID id;
  std::optional<FractionalIndex> position;
  IdFull last_move;
};

class ParentChildrenCache {
 public:
  // Files every node with an effective record under that record's parent.
  static ParentChildrenCache from_cache(const TreeMoveCache& cache);

  // Moves the target from `old_parent` (nothing to remove for Unexist) to
  // `new_parent` (Unexist included). Requires: a parent other than Unexist
  // has an entry.
  void record_change(const TreeID& target, const TreeParentRef& old_parent, const TreeParentRef& new_parent);
  // The children of `parent` in ascending TreeID order, each with its
  // position and last effective op. Requires: every child listed has its
  // last effective record under `parent` (else the process stops).
  std::vector<NodeChild> children_of(const TreeParentRef& parent, const TreeMoveCache& cache) const;

 private:
  std::unordered_map<TreeParentRef, std::set<TreeID>> children_;
};

}  // namespace quib
