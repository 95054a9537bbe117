// The state of one Tree container: a movable tree of nodes named by TreeID,
// each with one parent and a place among its siblings.
//
// Deleting a node moves it under the virtual deleted root, so it keeps its
// row and its subtree and a later move can bring it back. Siblings are
// ordered by a NodePosition per child (see tree_children.h), not by stored
// indexes, so concurrent inserts at one place converge.
//
// Every move is checked before it is applied: the parent must exist and the
// move must not make a node its own ancestor. Local ops return the refusal;
// imports skip a refused create or move, and any other refused item of a
// diff is an error (see apply_diff).
//
// Snapshot body (the whole entry after its header; trees have no separate
// value section):
//   peer count   LEB128, then that many peers, 8 bytes little-endian
//   record       field count 4:
//     id table     2 DeltaRle columns: peer index, counter
//     node table   parent ref (0 root, 1 deleted, k+2 row k: an earlier row),
//                  mover peer index, mover counter, mover Lamport - counter
//                  (32-bit wrapping) as DeltaRle; position index (plain)
//     positions    bytes of a position arena record: the distinct keys,
//                  strictly ascending, prefix-coded
//     reserved     bytes, written empty
// Rows list the nodes under the root, then those under the deleted root,
// each parent's children together and in order, every node after its
// parent. Decoding takes nothing on trust: every index must point into its
// table, a parent at an earlier row, ids must be distinct, siblings strictly
// ascending and the columns of a table equally long; anything else is a
// DecodeError and yields no state.
//
// The state has no lock; it is used under the document state's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/columnar/strategy/rle.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/fractional_index.h"
#include "engine/common/id.h"
#include "engine/common/value.h"
#include "engine/diff/diff.h"
#include "engine/change/op.h"
#include "engine/state/tree_children.h"
#include "engine/common/tree_parent.h"

namespace quib {

// The parent key of the children map; the same type as a node's parent.
using TreeParentRef = TreeParent;

// One row of the node table.
struct TreeNodeState {
  TreeParent parent;
  std::optional<FractionalIndex> position;  // none when the last placing op carried none
  IdFull last_move_op;
};

// A node as a flat record.
struct TreeNodeRecord {
  TreeID id;
  TreeParent parent;
  FractionalIndex position;  // from the child list
  std::size_t index = 0;     // among its siblings
  IdFull last_move_op;
};

// The generator of jitter bytes: small, seeded, the same sequence on every
// run for one seed.
class TreeRng {
 public:
  explicit TreeRng(std::uint64_t seed = 0) : state_(seed) {}
  std::uint64_t operator()();

 private:
  std::uint64_t state_;
};

// How new child positions are made: with `jitter` random bytes after each
// key, or not at all (Off).
struct PositionSetting {
  struct Generate {
    std::uint8_t jitter = 0;
    TreeRng rng = TreeRng(0);
  };
  struct Off {};
  std::variant<Generate, Off> v = Generate{};
};

// What generate_position_at does when positions are Off.
enum class WhenOff : std::uint8_t { Plain = 0, Fail = 1, Default = 2 };

struct PositionResult {
  struct Position {
    FractionalIndex key;
  };
  // New keys, ascending: the target's first, then siblings that the caller
  // must move under the same parent with their new key.
  struct Respread {
    std::vector<std::pair<TreeID, FractionalIndex>> keys;
  };
  struct NotEnabled {};
  std::variant<Position, Respread, NotEnabled> v;
};

class TreeState {
 public:
  TreeState(ContainerIdx idx, PeerID peer);
  TreeState(TreeState&&) = default;
  TreeState& operator=(TreeState&&) = default;

  ContainerIdx idx() const { return idx_; }
  PeerID peer() const { return peer_; }
  const std::unordered_map<TreeID, TreeNodeState>& nodes() const { return nodes_; }
  std::size_t node_count() const { return nodes_.size(); }
  bool is_empty() const { return nodes_.empty(); }
  PositionSetting& position_setting() { return position_setting_; }

  // The children of a parent; null when it has none (none was ever placed
  // under it, or the last one left).
  const TreeNodeChildren* get_children(const TreeParentRef& parent) const;
  // None for an unknown node; else whether it hangs under the deleted root.
  std::optional<bool> is_node_deleted(const TreeID& id) const;
  // Whether `maybe_ancestor` is `parent` or one of its ancestors.
  bool is_ancestor_of(const TreeID& maybe_ancestor, const TreeParent& parent) const;
  // The node's place among its siblings; none for an unknown node or one
  // directly under the deleted root.
  std::optional<std::size_t> get_index_by_tree_id(const TreeID& id) const;

  // The one primitive behind create, move and delete. With the check, a
  // missing parent is TreeNodeParentNotFound and a cycle CyclicMoveError,
  // and nothing changes. Requires: `parent` is not Unexist.
  QuibResult<void> mov(const TreeID& target, const TreeParent& parent, const IdFull& last_move_op,
                       std::optional<FractionalIndex> position, bool with_check);

  // Whether the node whose meta map is `id` is alive. A root id is never a
  // node's meta map.
  bool contains(const ContainerID& id) const;
  // The node whose meta map is `id`, when alive.
  std::optional<TreeID> get_child_index(const ContainerID& id) const;

  // Applies a local tree op stamped `op_id`. A delete returns the deleted
  // node's meta map. Errors: the move refusals of mov(), state unchanged.
  // Requires: the content is a tree op.
  QuibResult<std::vector<ContainerID>> apply_local_op(const TreeOp& op, const IdFull& op_id);
  // Applies a tree delta item by item. Imports (every mode but Checkout)
  // skip a create or move that the check refuses; in a checkout, and for
  // deletes and moves inside the deleted area in every mode, each item must
  // apply: a refusal is the error of mov(), with the items before it
  // applied and the refused one changing nothing.
  QuibResult<void> apply_diff(const TreeDelta& delta, DiffCalcMode mode);
  QuibResult<EventDiff> apply_diff_and_convert(const TreeDelta& delta, DiffCalcMode mode);
  // The live tree as Create events, breadth first from the root.
  EventDiff to_diff() const;

  // A List of one Map per top-level node (id, parent, meta, index,
  // fractional_index, children).
  QuibValue get_value() const;
  // The same with each node's "meta" replaced by meta_value(node).
  QuibResult<QuibValue> get_deep_value(const std::function<QuibResult<QuibValue>(const TreeID&)>& meta_value) const;
  // The meta maps of the live nodes.
  std::vector<ContainerID> alive_meta_maps() const;

  // The nodes under `parent`, breadth first, with their indexes.
  std::vector<TreeNodeRecord> descendants_bfs(const TreeParent& parent) const;
  // Appends the nodes under `parent` in snapshot order: its children in
  // order, then each child's own nodes in turn.
  void nodes_under(const TreeParent& parent, std::vector<TreeNodeRecord>& out) const;

  // A key for `target` at `index` among the children of `parent`.
  PositionResult generate_position_at(const TreeID& target, const TreeParent& parent, std::size_t index,
                                      WhenOff when_off);

  // Appends the snapshot body.
  void encode_snapshot(std::vector<std::uint8_t>& out) const;
  // Rebuilds a state from a snapshot body. An empty body is an empty tree
  // (the form older files kept for trees). A body of more than `max_rows`
  // nodes (the document's op count, as the loader passes it) fails before
  // its tables are built. Errors: DecodeError.
  static QuibResult<TreeState> decode_snapshot(std::span<const std::uint8_t> bytes, ContainerIdx idx, PeerID peer,
                                               std::size_t max_rows = kDefaultMaxColumnValues);

  // Takes a node out of the table and out of its parent's list; with
  // `events`, a live node's removal is reported as a Delete.
  void uncreate(const TreeID& target, std::vector<TreeDiffItem>* events);

 private:
  TreeNodeChildren& children_of(const TreeParent& parent);
  // Walks from `parent` up to the root or the deleted root, calling
  // f(TreeID) for each node met, until f returns true. Stops the process
  // when the walk is longer than the node table (a cycle).
  template <class F>
  bool walk_up(TreeParent parent, F&& f) const;

  PositionSetting position_setting_;
  std::unordered_map<TreeID, TreeNodeState> nodes_;
  std::unordered_map<TreeParent, TreeNodeChildren> children_;
  PeerID peer_;
  ContainerIdx idx_;
};

}  // namespace quib
