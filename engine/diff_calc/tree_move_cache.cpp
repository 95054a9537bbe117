/*
 * Answers where a tree node hangs by keeping the replayed ops of each node and reading the
 * greatest effective one, so no parent link is stored beside them. apply judges a new op against
 * the parents the held records give, and retreat erases a record, after which the node's next
 * lower effective record decides its place with nothing recomputed. init_from_nodes fills the same
 * records from nodes whose places are already settled. The children cache is the reverse index: it
 * is built from the records once and does not watch them, so its user must report each effective
 * change to it.
 */
#include "engine/diff_calc/tree_move_cache.h"

#include <string>

#include "engine/common/assert.h"

namespace quib {

namespace {

std::string text_of(const TreeID& id) {
  std::string s;
  display_fmt(s, id);
  return s;
}

}  // namespace

TreeParentRef tree_op_parent_ref(const TreeOp& op) {
  if (op.get_if<TreeOp::Delete>()) return TreeParent::Deleted{};
  return TreeParent::from_tree_id(op.parent());
}

std::optional<FractionalIndex> tree_op_position(const TreeOp& op) {
  if (const FractionalIndex* p = op.position()) return *p;
  return std::nullopt;
}

// ---- Move cache ----------------------------------------------------------------------

bool TreeMoveCache::is_ancestor_of(const TreeID& ancestor, const TreeParentRef& parent) const {
  // The reference is compared with the ancestor before anything else: a
  // create whose parent is its own target names a node the cache has not
  // seen yet, and must be refused all the same. The walk is a loop, so a
  // deep tree cannot exhaust the stack, and a node unknown to the cache can
  // still be met on the way (a move under a node that was never created).
  TreeParentRef at = parent;
  // A chain without a cycle passes each held node at most once, plus one unknown node, whose
  // parent is Unexist and ends the walk. With 3 nodes held, 4 steps are allowed and a fifth stops
  // the process.
  std::size_t steps = 0;
  while (const TreeID* node = at.node()) {
    if (*node == ancestor) return true;
    TreeParentRef up = parent_of(*node).parent;
    QUIB_ASSERT_MSG(up != at, "is_ancestor_of loop: a tree node is its own parent");
    QUIB_ASSERT_MSG(++steps <= nodes_.size() + 1, "is_ancestor_of loop: the effective tree parents form a cycle");
    at = std::move(up);
  }
  return false;
}

TreeNodePlace TreeMoveCache::parent_of(const TreeID& target) const {
  const TreeMoveRecord* last = last_effective_move(target);
  if (!last) return TreeNodePlace{TreeParent::Unexist{}, std::nullopt, kNoTreeMoveOp};
  return TreeNodePlace{tree_op_parent_ref(*last->op), tree_op_position(*last->op), last->id};
}

const TreeMoveRecord* TreeMoveCache::last_effective_move(const TreeID& target) const {
  if (target.is_delete_root()) return nullptr;
  auto it = nodes_.find(target);
  if (it == nodes_.end()) return nullptr;
  // The set is in stamp order, so the scan runs from the greatest record down and passes over
  // refused ones: with an effective record at Lamport 3 and a refused one at 7, the node stays
  // where 3 put it.
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (r->effective) return &*r;
  }
  return nullptr;
}

bool TreeMoveCache::is_parent_deleted(const TreeParentRef& parent) const {
  TreeParentRef at = parent;
  std::size_t steps = 0;
  while (const TreeID* node = at.node()) {
    QUIB_ASSERT_MSG(++steps <= nodes_.size() + 1, "is_parent_deleted loop: the effective tree parents form a cycle");
    // An unknown node yields Unexist here, so a node moved under one that was never created does
    // not count as deleted.
    at = parent_of(*node).parent;
  }
  return at.is_deleted();
}

bool TreeMoveCache::apply(TreeMoveRecord record) {
  const TreeID target = record.op->target();
  // The deleted root is no node and cannot be placed anywhere.
  record.effective = !target.is_delete_root() && !is_ancestor_of(target, tree_op_parent_ref(*record.op));
  bool effective = record.effective;
  current_vv_.insert(record.id.peer, record.id.counter + 1);
  // Refused records are kept too: the version counts their ops, and retreat must find them to take
  // them back. The flag was copied out above because the record is moved away here.
  nodes_[target].insert(std::move(record));
  return effective;
}

void TreeMoveCache::retreat(const TreeMoveRecord& record) {
  auto it = nodes_.find(record.op->target());
  QUIB_ASSERT_MSG(it != nodes_.end(), "a retreated tree op targets a node the move cache never held");
  // The record is read again after this erase, so callers must pass a copy and not a reference
  // into the set. An emptied set stays in the map.
  it->second.erase(record);
  // Taking back counter 5 sets the peer's end to 5, which covers 0 to 4. Taking back counter 0
  // would leave an empty range, so the peer is dropped.
  if (record.id.counter < 1) {
    current_vv_.remove(record.id.peer);
  } else {
    current_vv_.insert(record.id.peer, record.id.counter);
  }
}

void TreeMoveCache::init_from_nodes(std::vector<TreeMoveRecord> records) {
  for (TreeMoveRecord& record : records) {
    const TreeID target = record.op->target();
    // Records arrive in node order, not stamp order, so a later one with a lower counter must not
    // pull the end back. A node created by one peer at counter 2 and last moved by another at 9
    // raises the two ends to 3 and 10.
    current_vv_.set_max(record.id.peer, record.id.counter + 1);
    current_vv_.set_max(target.peer, target.counter + 1);
    nodes_[target].insert(std::move(record));
  }
}

std::vector<TreeMoveRecord> node_records_to_moves(const std::vector<TreeNodeRecord>& nodes) {
  std::vector<TreeMoveRecord> out;
  out.reserve(nodes.size());
  for (const TreeNodeRecord& node : nodes) {
    // Left empty, this means the root. The deleted area is written as its reserved id, so
    // tree_op_parent_ref reads the same place back while the create still carries the node's
    // position.
    std::optional<TreeID> parent;
    if (const TreeID* p = node.parent.node()) {
      parent = *p;
    } else if (node.parent.is_deleted()) {
      parent = TreeID::delete_root();
    } else {
      QUIB_ASSERT_MSG(node.parent.is_root(), "a tree state node hangs under Unexist");
    }
    auto op = std::make_shared<const TreeOp>(TreeOp::Create{node.id, parent, node.position});
    out.push_back(TreeMoveRecord{std::move(op), node.last_move_op, true});
  }
  return out;
}

// ---- Parent-to-children cache --------------------------------------------------------

ParentChildrenCache ParentChildrenCache::from_cache(const TreeMoveCache& cache) {
  ParentChildrenCache out;
  for (const auto& [node, records] : cache.nodes()) {
    // Deleted nodes are filed as well, under the deleted area; nodes whose records were all
    // refused or taken back are left out.
    const TreeMoveRecord* last = cache.last_effective_move(node);
    if (!last) continue;
    out.children_[tree_op_parent_ref(*last->op)].insert(node);
  }
  return out;
}

void ParentChildrenCache::record_change(const TreeID& target, const TreeParentRef& old_parent,
                                        const TreeParentRef& new_parent) {
  if (!std::holds_alternative<TreeParent::Unexist>(old_parent.variant())) {
    auto it = children_.find(old_parent);
    QUIB_ASSERT_MSG(it != children_.end(), "a tree node leaves a parent the children cache never filed it under");
    it->second.erase(target);
  }
  children_[new_parent].insert(target);
}

std::vector<NodeChild> ParentChildrenCache::children_of(const TreeParentRef& parent, const TreeMoveCache& cache) const {
  std::vector<NodeChild> out;
  auto it = children_.find(parent);
  if (it == children_.end()) return out;
  out.reserve(it->second.size());
  for (const TreeID& child : it->second) {
    // The index holds ids alone, so position and last op are read from the move cache at the time
    // of the call. Both caches must therefore stand at the same step of the replay.
    const TreeMoveRecord* last = cache.last_effective_move(child);
    QUIB_ASSERT_MSG(last != nullptr, "child {} has no last effective move", text_of(child));
    QUIB_ASSERT_MSG(tree_op_parent_ref(*last->op) == parent,
                    "the children cache files child {} under a parent its last effective move does not name",
                    text_of(child));
    out.push_back(NodeChild{child, tree_op_position(*last->op), last->id});
  }
  return out;
}

}  // namespace quib
