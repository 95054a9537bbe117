/*
 * Reads and edits a movable tree that is either attached, with edits recorded as ops in a
 * transaction, or detached, with edits made in shared in-memory maps under a mutex. An attached
 * edit gathers its facts and any sibling position key in one state access, reports errors after
 * it, and then records each op together with its event. attach turns a detached tree into ops
 * breadth first, and detached_copy goes the other way. In a detached tree the parent links and the
 * ordered child lists describe the same shape, so each edit must change both.
 */
#include <algorithm>
#include <deque>
#include <utility>

#include "engine/doc/handler.h"
#include "engine/doc/handler/handler_internal.h"
#include "engine/state/tree_state.h"

namespace quib {

using handler_detail::read_state;
using handler_detail::write_state;

namespace {

// Paired with the detached tree's own counter, this gives ids that are distinct within that tree
// only. attach does not carry them over: every node gets a new id from the transaction.
constexpr PeerID kDetachedNodePeer = 18446744073709551615ull;

QuibError tree_error(MovableTreeError e) { return QuibError::TreeError{std::move(e)}; }

// The parent as an op names it. Requires: not Unexist.
std::optional<TreeID> op_parent(const TreeParent& parent) {
  // The detached tree also uses this result as the key of its children map: none holds the
  // top-level nodes, and the delete root's id holds the deleted ones.
  if (const TreeID* id = parent.node()) return *id;
  if (parent.is_root()) return std::nullopt;
  if (parent.is_deleted()) return TreeID::delete_root();
  QUIB_PANIC("internal error: entered unreachable code: a tree op cannot name a parent that does not exist");
}

// The node's id alone fixes the id of its meta map, so get_meta, attach and detached_copy can name
// the container without a lookup.
ContainerID meta_id(const TreeID& node) { return ContainerID::new_normal(ID(node.peer, node.counter), ContainerType::Map); }

// Records one op with a one-item diff as its event hint. The item must carry the old parent and
// index as they were before the op, so callers read them first.
QuibResult<void> record(Transaction& txn, const AttachedHandler& a, TreeOp op, TreeDiffItem item) {
  TreeDiff diff;
  diff.diff.push_back(std::move(item));
  return txn.apply_local_op(a.container_idx, LocalOpContent{std::make_shared<const TreeOp>(std::move(op))},
                            EventHint(EventHint::Tree{std::make_shared<const TreeDiff>(std::move(diff))}), a.doc);
}

// What an edit needs to know of the attached tree, read at once.
struct NodeFacts {
  std::optional<bool> target_deleted;   // none: unknown node
  std::optional<bool> parent_deleted;   // for a Node parent; none: unknown
  // This and old_index keep their defaults when the target is absent or unknown, so they mean
  // something only once target_deleted holds a value.
  TreeParent old_parent;
  std::uint64_t old_index = 0;
  // When the target already sits under the new parent it is counted here too; move_with_txn takes
  // it off again.
  std::uint64_t child_count = 0;        // the new parent's children
  bool cycle = false;
};

NodeFacts facts_of(const TreeState& s, const std::optional<TreeID>& target, const TreeParent& parent) {
  NodeFacts f;
  if (const TreeID* p = parent.node()) f.parent_deleted = s.is_node_deleted(*p);
  const TreeNodeChildren* kids = s.get_children(parent);
  // A parent without a child list counts as having 0 children, which leaves index 0 as the one
  // valid place.
  f.child_count = kids ? kids->len() : 0;
  if (target) {
    f.target_deleted = s.is_node_deleted(*target);
    if (auto it = s.nodes().find(*target); it != s.nodes().end()) f.old_parent = it->second.parent;
    f.old_index = s.get_index_by_tree_id(*target).value_or(0);
    f.cycle = f.target_deleted.has_value() && s.is_ancestor_of(*target, parent);
  }
  return f;
}

// A Node parent must be a live node; Unexist names no place.
std::optional<QuibError> check_parent(const TreeParent& parent, const std::optional<bool>& parent_deleted) {
  if (std::holds_alternative<TreeParent::Unexist>(parent.variant())) {
    return tree_error(MovableTreeError::InvalidParent{});
  }
  // An unknown parent (none) is treated like a deleted one, and both give the same error.
  if (const TreeID* p = parent.node(); p && parent_deleted.value_or(true)) {
    return tree_error(MovableTreeError::TreeNodeDeletedOrNotExist{*p});
  }
  return std::nullopt;
}

// ---- The detached tree. ----

bool detached_alive(const DetachedTreeState& t, TreeID id) {
  // A deleted node's descendants keep their own parent links, so whether a node is alive is found
  // by walking up: reaching the top means alive, reaching the delete root means deleted. A chain
  // without a cycle ends within nodes.size() steps, so running out of steps proves a cycle.
  for (std::size_t steps = 0; steps <= t.nodes.size(); ++steps) {
    auto it = t.nodes.find(id);
    if (it == t.nodes.end()) return false;
    if (!it->second.parent) return true;
    if (it->second.parent->is_delete_root()) return false;
    id = *it->second.parent;
  }
  QUIB_PANIC("a detached tree's parent links must not form a cycle");
}

std::optional<QuibError> check_detached_parent(const DetachedTreeState& t, const TreeParent& parent) {
  // The deleted root is refused along with Unexist, so op_parent cannot panic after this check,
  // and nodes get under the delete root through delete_node alone.
  if (std::holds_alternative<TreeParent::Unexist>(parent.variant()) || parent.is_deleted()) {
    return tree_error(MovableTreeError::InvalidParent{});
  }
  if (const TreeID* p = parent.node(); p && !detached_alive(t, *p)) {
    return tree_error(MovableTreeError::TreeNodeDeletedOrNotExist{*p});
  }
  return std::nullopt;
}

// Requires that the node is in the list of its recorded parent, as erasing the end iterator is
// undefined. Call it before changing the parent link, because that link is what finds the list.
void detached_unlink(DetachedTreeState& t, const TreeID& id) {
  std::vector<TreeID>& siblings = t.children[t.nodes.at(id).parent];
  siblings.erase(std::find(siblings.begin(), siblings.end(), id));
}

}  // namespace

TreeHandler TreeHandler::new_detached() {
  TreeHandler h;
  h.mu_ = std::make_shared<std::mutex>();
  h.detached_ = std::make_shared<DetachedTreeState>();
  return h;
}

ContainerID TreeHandler::id() const {
  if (attached_) return attached_->id;
  return detached_placeholder_id(ContainerType::Tree);
}

// ---- Plain forms. ----

QuibResult<TreeID> TreeHandler::create(const TreeParent& parent, std::uint64_t index) {
  if (attached_) {
    // The callback can return only success or an error, so the new id leaves through this
    // variable; it is set whenever the edit succeeds.
    std::optional<TreeID> id;
    auto r = handler_detail::edit_in_txn(attached_->doc, [&](Transaction& txn) -> QuibResult<void> {
      auto c = create_with_txn(txn, parent, index);
      if (!c) return std::unexpected(c.error());
      id = *c;
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return *id;
  }
  std::lock_guard lock(*mu_);
  DetachedTreeState& t = *detached_;
  if (auto e = check_detached_parent(t, parent)) return std::unexpected(*e);
  std::optional<TreeID> key = op_parent(parent);
  std::vector<TreeID>& siblings = t.children[key];
  // An index equal to the size appends: with 2 children, 0, 1 and 2 are valid. The counter is
  // taken after this check, so a refused create uses up no id.
  if (index > siblings.size()) return std::unexpected(tree_error(MovableTreeError::IndexOutOfBound{siblings.size(), index}));
  TreeID id(kDetachedNodePeer, t.next_counter++);
  t.nodes.emplace(id, DetachedTreeNode{key, MapHandler::new_detached()});
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(index), id);
  return id;
}

QuibResult<void> TreeHandler::mov(const TreeID& target, const TreeParent& parent, std::uint64_t index) {
  if (attached_) {
    return handler_detail::edit_in_txn(attached_->doc,
                                       [&](Transaction& txn) { return move_with_txn(txn, target, parent, index); });
  }
  std::lock_guard lock(*mu_);
  DetachedTreeState& t = *detached_;
  if (!detached_alive(t, target)) return std::unexpected(tree_error(MovableTreeError::TreeNodeDeletedOrNotExist{target}));
  if (auto e = check_detached_parent(t, parent)) return std::unexpected(*e);
  // The walk starts at the new parent itself, so moving a node under itself is refused as well as
  // moving it under a descendant. The parent was just found alive, so every at() on the way up
  // finds its node.
  for (std::optional<TreeID> up = op_parent(parent); up; up = t.nodes.at(*up).parent) {
    if (*up == target) return std::unexpected(tree_error(MovableTreeError::CyclicMoveError{}));
  }
  std::optional<TreeID> key = op_parent(parent);
  // Indexes count the list without the target. In [A, B, C], moving A within the same parent
  // leaves room 2, and index 1 gives [B, A, C].
  std::size_t room = t.children[key].size() - (t.nodes.at(target).parent == key ? 1 : 0);
  if (index > room) return std::unexpected(tree_error(MovableTreeError::IndexOutOfBound{room, index}));
  detached_unlink(t, target);
  std::vector<TreeID>& siblings = t.children[key];
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(index), target);
  t.nodes.at(target).parent = key;
  return {};
}

QuibResult<void> TreeHandler::delete_node(const TreeID& target) {
  if (attached_) {
    return handler_detail::edit_in_txn(attached_->doc, [&](Transaction& txn) { return delete_with_txn(txn, target); });
  }
  std::lock_guard lock(*mu_);
  DetachedTreeState& t = *detached_;
  if (!detached_alive(t, target)) return std::unexpected(tree_error(MovableTreeError::TreeNodeDeletedOrNotExist{target}));
  detached_unlink(t, target);
  // Only the target is relinked. Its descendants stay attached to it and count as deleted because
  // their way up now ends at the delete root.
  t.nodes.at(target).parent = TreeID::delete_root();
  t.children[TreeID::delete_root()].push_back(target);
  return {};
}

// ---- Recording forms. ----

QuibResult<TreeID> TreeHandler::create_with_txn(Transaction& txn, const TreeParent& parent, std::uint64_t index,
                                                WhenOff choice) const {
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  // The node's id is the id of the op about to be recorded, so the create must be the first op
  // recorded after this line.
  TreeID id(txn.peer(), txn.next_counter());
  struct Answer {
    NodeFacts facts;
    std::optional<PositionResult> position;
  };
  auto answer = write_state<TreeState>(*attached_, [&](TreeState& s) {
    Answer a{facts_of(s, std::nullopt, parent), std::nullopt};
    // The checks here only decide whether to ask for a key; the errors are built below from the
    // same facts. write_state is used because generating a position needs a mutable state.
    if (!check_parent(parent, a.facts.parent_deleted) && index <= a.facts.child_count) {
      a.position = s.generate_position_at(id, parent, static_cast<std::size_t>(index), choice);
    }
    return a;
  });
  QUIB_ASSERT_MSG(answer.has_value(), "a tree read for an edit must decode");
  if (auto e = check_parent(parent, answer->facts.parent_deleted)) return std::unexpected(*e);
  // The parent has passed its check by now, so a missing position can only mean that the index was
  // past the end.
  if (!answer->position) {
    return std::unexpected(tree_error(MovableTreeError::IndexOutOfBound{answer->facts.child_count, index}));
  }
  PositionResult& pos = *answer->position;
  if (auto* p = std::get_if<PositionResult::Position>(&pos.v)) {
    return create_with_position(txn, id, parent, index, std::move(p->key));
  }
  // This answer depends on the caller's choice; move_with_txn, which passes WhenOff::Plain,
  // asserts that it does not occur. No op has been recorded yet.
  if (std::holds_alternative<PositionResult::NotEnabled>(pos.v)) {
    return std::unexpected(tree_error(MovableTreeError::FractionalIndexNotEnabled{}));
  }
  // There was no single key to use, so following siblings get new keys too. The first entry is the
  // new node, and it must be recorded first for its id to match its op.
  auto& keys = std::get<PositionResult::Respread>(pos.v).keys;
  auto r = create_with_position(txn, keys[0].first, parent, index, std::move(keys[0].second));
  if (!r) return r;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // Old and new index are equal because the create has already shifted these siblings. With
    // index 2 and three keys, the node is created at 2 and the next two siblings are rekeyed at 3
    // and 4.
    auto m = move_with_position(txn, keys[i].first, parent, index + i, std::move(keys[i].second), index + i);
    if (!m) return std::unexpected(m.error());
  }
  return id;
}

QuibResult<TreeID> TreeHandler::create_with_position(Transaction& txn, const TreeID& target, const TreeParent& parent,
                                                     std::uint64_t index, FractionalIndex position) const {
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  std::optional<TreeID> op_par = op_parent(parent);
  // The op takes a copy of the key because the event item below takes the key itself. Neither the
  // index nor the parent's liveness is checked here; callers do that first.
  TreeOp op(TreeOp::Create{target, op_par, position});
  auto r = record(txn, *attached_, std::move(op),
                  TreeDiffItem{target, TreeDiffItem::Create{parent, index, std::move(position)}});
  if (!r) return std::unexpected(r.error());
  return target;
}

QuibResult<void> TreeHandler::move_with_position(Transaction& txn, const TreeID& target, const TreeParent& parent,
                                                 std::uint64_t index, FractionalIndex position,
                                                 std::uint64_t old_index) const {
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  std::optional<TreeID> op_par = op_parent(parent);
  // The old parent is read again for each move, just before its op is recorded. This is a state
  // read of its own, so it must not run inside a read_state or write_state callback.
  std::optional<TreeParent> old_parent = get_node_parent(target);
  QUIB_ASSERT_MSG(old_parent.has_value(), "a tree node being moved must be known to the tree");
  TreeOp op(TreeOp::Move{target, op_par, position});
  return record(txn, *attached_, std::move(op),
                TreeDiffItem{target, TreeDiffItem::Move{parent, index, std::move(position), *old_parent, old_index}});
}

QuibResult<void> TreeHandler::move_with_txn(Transaction& txn, const TreeID& target, const TreeParent& parent,
                                            std::uint64_t index) const {
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  struct Answer {
    NodeFacts facts;
    std::uint64_t room = 0;
    bool same_place = false;
    std::optional<PositionResult> position;
  };
  auto answer = write_state<TreeState>(*attached_, [&](TreeState& s) {
    Answer a{facts_of(s, target, parent), 0, false, std::nullopt};
    bool same_parent = a.facts.old_parent == parent;
    // With 3 children and the target among them, room is 2 and the valid indexes are 0 to 2. For
    // an unknown target this value means nothing, which is why target_deleted is tested first
    // below.
    a.room = a.facts.child_count - (same_parent ? 1 : 0);
    a.same_place = same_parent && a.facts.old_index == index;
    // Comparing the optional with false holds only for a known, live target; an unknown one fails
    // just as a deleted one does.
    bool ok = a.facts.target_deleted == false && !check_parent(parent, a.facts.parent_deleted) && !a.facts.cycle &&
              index <= a.room && !a.same_place;
    // The key goes between the neighbours the node will have, counted in
    // the list that still holds it.
    if (ok) {
      // In [A, B, C, D], moving A to 2 should give [B, C, A, D]. A still fills slot 0, so the key
      // is asked for at 3, between C and D. Moving D to 1 needs no shift: the key goes at 1,
      // between A and B.
      std::uint64_t at = same_parent && a.facts.old_index < index ? index + 1 : index;
      a.position = s.generate_position_at(target, parent, static_cast<std::size_t>(at), WhenOff::Plain);
    }
    return a;
  });
  QUIB_ASSERT_MSG(answer.has_value(), "a tree read for an edit must decode");
  const NodeFacts& f = answer->facts;
  if (f.target_deleted != false) return std::unexpected(tree_error(MovableTreeError::TreeNodeDeletedOrNotExist{target}));
  if (auto e = check_parent(parent, f.parent_deleted)) return std::unexpected(*e);
  if (f.cycle) return std::unexpected(tree_error(MovableTreeError::CyclicMoveError{}));
  if (index > answer->room) return std::unexpected(tree_error(MovableTreeError::IndexOutOfBound{answer->room, index}));
  // The node is already where it was asked to go, so success is reported without recording an op.
  // No position was generated in this case, so this must come before the dereference below.
  if (answer->same_place) return {};
  PositionResult& pos = *answer->position;
  if (auto* p = std::get_if<PositionResult::Position>(&pos.v)) {
    return move_with_position(txn, target, parent, index, std::move(p->key), f.old_index);
  }
  QUIB_ASSERT_MSG(std::holds_alternative<PositionResult::Respread>(pos.v),
                  "positions are generated whether or not they are enabled");
  auto& keys = std::get<PositionResult::Respread>(pos.v).keys;
  // The target moves first, which puts the siblings that follow at the indexes the loop reports as
  // both old and new.
  auto r = move_with_position(txn, target, parent, index, std::move(keys[0].second), f.old_index);
  if (!r) return r;
  std::uint64_t at = index;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // The keys are spread over a list that still holds the target, so it can turn up again. Its
    // move is already recorded, and skipping it without advancing keeps the sibling indexes
    // contiguous: after index 1 come 2, 3 and so on.
    if (keys[i].first == target) continue;
    ++at;
    r = move_with_position(txn, keys[i].first, parent, at, std::move(keys[i].second), at);
    if (!r) return r;
  }
  return {};
}

QuibResult<void> TreeHandler::delete_with_txn(Transaction& txn, const TreeID& target) const {
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  // A delete has no new parent, so a default one is passed and the facts about it go unused. The
  // old parent and index are read now for the event.
  auto facts = read_state<TreeState>(*attached_, [&](const TreeState& s) { return facts_of(s, target, TreeParent()); });
  QUIB_ASSERT_MSG(facts.has_value(), "a tree read for an edit must decode");
  if (facts->target_deleted != false) {
    return std::unexpected(tree_error(MovableTreeError::TreeNodeDeletedOrNotExist{target}));
  }
  return record(txn, *attached_, TreeOp(TreeOp::Delete{target}),
                TreeDiffItem{target, TreeDiffItem::Delete{facts->old_parent, facts->old_index}});
}

// ---- Reads. ----

std::optional<TreeParent> TreeHandler::get_node_parent(const TreeID& target) const {
  if (attached_) {
    auto p = read_state<TreeState>(*attached_, [&](const TreeState& s) -> std::optional<TreeParent> {
      auto it = s.nodes().find(target);
      if (it == s.nodes().end()) return std::nullopt;
      return it->second.parent;
    });
    // An unreadable state and an unknown node both come out as none.
    return p ? *p : std::nullopt;
  }
  std::lock_guard lock(*mu_);
  auto it = detached_->nodes.find(target);
  if (it == detached_->nodes.end()) return std::nullopt;
  return TreeParent::from_tree_id(it->second.parent);
}

bool TreeHandler::is_node_absent(const TreeID& target) const {
  if (attached_) {
    // When the state gives no answer, the node is reported absent.
    return read_state<TreeState>(*attached_, [&](const TreeState& s) { return !s.nodes().contains(target); })
        .value_or(true);
  }
  std::lock_guard lock(*mu_);
  return !detached_->nodes.contains(target);
}

QuibResult<MapHandler> TreeHandler::get_meta(const TreeID& target) const {
  if (attached_) {
    if (is_node_absent(target)) return std::unexpected(tree_error(MovableTreeError::TreeNodeNotExist{target}));
    // The meta map exists with its node; no op creates it.
    return MapHandler(handler_detail::make_attached(meta_id(target), attached_->doc, ContainerType::Map));
  }
  std::lock_guard lock(*mu_);
  auto it = detached_->nodes.find(target);
  // A deleted node stays in the detached map, so its meta can still be fetched; only an id the
  // tree never held fails.
  if (it == detached_->nodes.end()) return std::unexpected(tree_error(MovableTreeError::TreeNodeNotExist{target}));
  return it->second.meta;
}

std::optional<std::vector<TreeID>> TreeHandler::children(const TreeParent& parent) const {
  if (attached_) {
    auto kids = read_state<TreeState>(*attached_, [&](const TreeState& s) -> std::optional<std::vector<TreeID>> {
      const TreeNodeChildren* c = s.get_children(parent);
      if (c == nullptr) return std::nullopt;
      std::vector<TreeID> out;
      for (const TreeChild& child : c->to_vec()) out.push_back(child.id);
      return out;
    });
    return kids ? *kids : std::nullopt;
  }
  // This must come before op_parent, which panics on Unexist.
  if (std::holds_alternative<TreeParent::Unexist>(parent.variant())) return std::nullopt;
  std::lock_guard lock(*mu_);
  auto it = detached_->children.find(op_parent(parent));
  if (it == detached_->children.end()) return std::nullopt;
  return it->second;
}

QuibValue TreeHandler::to_value() const {
  if (attached_) return attached_->get_value();
  return ContainerType::Tree.default_value();
}

// ---- Copies. ----

QuibResult<TreeHandler> TreeHandler::attach(Transaction& txn, const AttachedHandler& parent,
                                            const ContainerID& id) const {
  // An attached source is first read out completely into a detached copy, so reading it does not
  // interleave with the ops recorded below.
  if (attached_) {
    auto copy = detached_copy();
    if (!copy) return std::unexpected(copy.error());
    return copy->attach(txn, parent, id);
  }
  std::lock_guard lock(*mu_);
  TreeHandler target(handler_detail::make_attached(id, parent.doc, ContainerType::Tree));
  struct Pending {
    std::uint64_t index;
    TreeID node;
    TreeParent parent;
  };
  // First in, first out: a parent is created before its children, and siblings go in by rising
  // index, so each index is at most the number already there. Deleted nodes are not reached, as
  // the walk starts from the top-level list.
  std::deque<Pending> queue;
  auto enqueue_children = [&](const std::optional<TreeID>& of, const TreeParent& under) {
    auto it = detached_->children.find(of);
    if (it == detached_->children.end()) return;
    for (std::size_t i = 0; i < it->second.size(); ++i) queue.push_back(Pending{i, it->second[i], under});
  };
  enqueue_children(std::nullopt, TreeParent::Root{});
  while (!queue.empty()) {
    Pending p = std::move(queue.front());
    queue.pop_front();
    auto created = target.create_with_txn(txn, p.parent, p.index, WhenOff::Plain);
    if (!created) return std::unexpected(created.error());
    auto node = detached_->nodes.find(p.node);
    QUIB_ASSERT_MSG(node != detached_->nodes.end(), "every node of a detached tree must have a meta map");
    // The meta content is copied into the map that belongs to the newly created node, not to the
    // source node's id.
    auto meta = node->second.meta.attach(txn, *target.attached_, meta_id(*created));
    if (!meta) return std::unexpected(meta.error());
    // Children are looked up by the old id but queued under the new one, which is how the shape
    // survives the change of ids.
    enqueue_children(p.node, *created);
  }
  // Set only after every node and meta map was copied without error.
  detached_->attached = *target.attached_;
  return target;
}

QuibResult<TreeHandler> TreeHandler::detached_copy() const {
  // A detached handler returns itself, so the result shares this mutex and state; it is not an
  // independent tree.
  if (!attached_) return *this;
  // The walk starts at the root, so deleted nodes are left out of the copy.
  auto records = read_state<TreeState>(*attached_, [](const TreeState& s) { return s.descendants_bfs(TreeParent::Root{}); });
  QUIB_ASSERT_MSG(records.has_value(), "a tree read for a copy must decode");
  TreeHandler copy = new_detached();
  DetachedTreeState& t = *copy.detached_;
  std::unordered_map<std::optional<TreeID>, std::vector<std::pair<std::size_t, TreeID>>> placed;
  // Meta maps are read after the tree's lock is released: each read takes
  // the state lock again.
  for (const TreeNodeRecord& r : *records) {
    std::optional<TreeID> parent = op_parent(r.parent);
    auto meta = MapHandler(handler_detail::make_attached(meta_id(r.id), attached_->doc, ContainerType::Map)).detached_copy();
    if (!meta) return std::unexpected(meta.error());
    // Copied nodes keep the ids they have in the document, unlike nodes created in a detached
    // tree.
    t.nodes.emplace(r.id, DetachedTreeNode{parent, std::move(*meta)});
    placed[parent].emplace_back(r.index, r.id);
  }
  for (auto& [parent, kids] : placed) {
    // Each parent's children are put in order by their recorded index, so the lists do not depend
    // on the order of the records. For (1, B) and (0, A) the list becomes [A, B].
    std::sort(kids.begin(), kids.end());
    std::vector<TreeID>& list = t.children[parent];
    for (const auto& [index, node] : kids) list.push_back(node);
  }
  return copy;
}

std::string TreeHandler::debug_string() const {
  if (!attached_) return "TreeHandler Detached";
  return "TreeHandler " + handler_detail::display_string(attached_->id);
}

}  // namespace quib
