/*
 * Cuts a node into sub-runs and appends nodes to a list, merging a continuing one into the last; a
 * shared last node is copied before growing, so other holders keep the old length.
 */
#include "engine/oplog/dag_node.h"

#include "engine/common/assert.h"

namespace quib {

DagNode DagNode::slice(std::size_t from, std::size_t to) const {
  if (!(from < to)) fatal("assertion failed: from < to");
  if (!(to <= len)) fatal("assertion failed: to <= self.len");
  DagNode out;
  out.peer = peer;
  out.cnt = static_cast<Counter>(cnt + static_cast<Counter>(from));
  out.lamport = static_cast<Lamport>(lamport + from);
  out.len = to - from;
  // Inside a run each op depends on the one before: slicing at 3 with cnt 10 starts at 13 and
  // depends on 12.
  out.deps = from > 0 ? Frontiers(ID{peer, saturating_add(cnt, static_cast<std::int64_t>(from) - 1)}) : deps;
  if (vv) {
    out.vv = *vv;
    // Versions hold exclusive ends, so this adds the peer's ops before the slice.
    out.vv->insert(peer, out.cnt);
  }
  out.has_successor = to == len ? has_successor : true;
  return out;
}

DagNode& make_exclusive(DagNodePtr& node) {
  if (node.use_count() > 1) node = std::make_shared<DagNode>(*node);
  return *node;
}

void push_dag_node(DagNodeList& list, DagNodePtr node) {
  if (!list.empty()) {
    DagNodePtr& last = list.back();
    std::optional<ID> dep = node->deps.as_single();
    if (!last->has_successor && last->peer == node->peer && last->end_counter() == node->cnt && dep &&
        static_cast<Lamport>(last->lamport + last->len) == node->lamport && dep->peer == last->peer) {
      if (dep->counter != last->last_counter()) fatal("assertion `left == right` failed: dag node dependency does not continue the previous node");
      // deps and vv describe the first op, so growing the tail leaves them valid.
      DagNode& grown = make_exclusive(last);
      grown.len += node->len;
      grown.has_successor = node->has_successor;
      return;
    }
  }
  list.push_back(std::move(node));
}

}  // namespace quib
