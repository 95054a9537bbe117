#pragma once
// One step of a document's causal history: a run of consecutive ops of one
// peer that the causal graph treats as a single node.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/id.h"
#include "engine/version/version.h"

namespace quib {

// A run of ops (peer, cnt) .. (peer, cnt + len) whose first op depends on
// `deps`; the op at cnt + k has Lamport time lamport + k.
//
// Nodes are shared through std::shared_ptr and are immutable once shared,
// except for `vv`, a cache that is set at most once. A holder that must change
// a shared node copies it first (see make_exclusive).
struct DagNode {
  PeerID peer = 0;
  Counter cnt = 0;
  Lamport lamport = 0;
  Frontiers deps;
  std::size_t len = 0;
  // The version of everything the first op depends on (the node's own ops
  // excluded). Unset until the causal graph computes it.
  std::optional<ImVersionVector> vv;
  // Set once another op depends on the last op; such a node is never extended.
  bool has_successor = false;

  Counter end_counter() const { return static_cast<Counter>(cnt + static_cast<Counter>(len)); }
  Counter last_counter() const { return static_cast<Counter>(end_counter() - 1); }
  // Lamport time of the last op (unsigned wrap as stored).
  Lamport last_lamport() const { return static_cast<Lamport>(lamport + len - 1); }
  bool contains(ID id) const { return id.peer == peer && cnt <= id.counter && id.counter < end_counter(); }
  ID first_id() const { return ID{peer, cnt}; }

  // The ops at offsets [from, to) of this node as a new, unshared node.
  // Requires: from < to <= len.
  DagNode slice(std::size_t from, std::size_t to) const;
};

using DagNodePtr = std::shared_ptr<DagNode>;
using DagNodeList = std::vector<DagNodePtr>;

// Makes `node` the only holder of its node, copying it when shared, and
// returns the node to write.
DagNode& make_exclusive(DagNodePtr& node);

// Appends `node` to a counter-ordered node list, folding it into the list's
// last node when it simply continues it (same peer, next counter, next Lamport
// time, a single dependency on the last node's own peer).
// Requires: a continuing node depends on the last op of the list's last node.
void push_dag_node(DagNodeList& list, DagNodePtr node);

}  // namespace quib
