#include "engine/state/tree_state.h"

#include <algorithm>
#include <string>

#include "engine/common/assert.h"

namespace quib {

namespace {

ContainerID meta_map_of(const TreeID& id) { return ContainerID::new_normal(id.id(), ContainerType::Map); }

std::string text_of(const TreeID& id) {
  std::string s;
  display_fmt(s, id);
  return s;
}

}  // namespace

std::uint64_t TreeRng::operator()() {
  // SplitMix64: small state, good spread from any seed, including 0.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TreeState::TreeState(ContainerIdx idx, PeerID peer) : peer_(peer), idx_(idx) {}

const TreeNodeChildren* TreeState::get_children(const TreeParentRef& parent) const {
  // A list whose last child left stays in the map, but the parent is a
  // leaf again and has no children to give.
  auto it = children_.find(parent);
  return it == children_.end() || it->second.empty() ? nullptr : &it->second;
}

TreeNodeChildren& TreeState::children_of(const TreeParent& parent) { return children_[parent]; }

template <class F>
bool TreeState::walk_up(TreeParent parent, F&& f) const {
  // Every move is checked, so the chain is acyclic; the bound turns a
  // broken chain into a stop instead of a hang.
  std::size_t steps = 0;
  while (const TreeID* node = parent.node()) {
    if (f(*node)) return true;
    QUIB_ASSERT_MSG(++steps <= nodes_.size(), "is_ancestor_of loop: tree parents form a cycle");
    auto it = nodes_.find(*node);
    if (it == nodes_.end()) return false;
    parent = it->second.parent;
  }
  QUIB_ASSERT_MSG(!std::holds_alternative<TreeParent::Unexist>(parent.variant()),
                  "a tree node hangs under Unexist");
  return false;
}

std::optional<bool> TreeState::is_node_deleted(const TreeID& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  bool missing = false;
  TreeParent top = it->second.parent;
  walk_up(it->second.parent, [&](const TreeID& n) {
    auto row = nodes_.find(n);
    if (row == nodes_.end()) {
      missing = true;
      return true;
    }
    top = row->second.parent;
    return false;
  });
  // An ancestor that is gone cannot be reached from the root.
  return missing || top.is_deleted();
}

bool TreeState::is_ancestor_of(const TreeID& maybe_ancestor, const TreeParent& parent) const {
  if (!nodes_.contains(maybe_ancestor)) return false;
  return walk_up(parent, [&](const TreeID& n) { return n == maybe_ancestor; });
}

std::optional<std::size_t> TreeState::get_index_by_tree_id(const TreeID& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.parent.is_deleted()) return std::nullopt;
  const TreeNodeChildren* siblings = get_children(it->second.parent);
  if (!siblings) return std::nullopt;
  return siblings->index_of(id);
}

QuibResult<void> TreeState::mov(const TreeID& target, const TreeParent& parent, const IdFull& last_move_op,
                                std::optional<FractionalIndex> position, bool with_check) {
  QUIB_ASSERT_MSG(!std::holds_alternative<TreeParent::Unexist>(parent.variant()), "a tree move to Unexist");
  if (with_check) {
    if (const TreeID* p = parent.node(); p && !nodes_.contains(*p)) {
      return std::unexpected(QuibError::TreeError{MovableTreeError::TreeNodeParentNotFound{*p}});
    }
    if (is_ancestor_of(target, parent)) {
      return std::unexpected(QuibError::TreeError{MovableTreeError::CyclicMoveError{}});
    }
  }
  if (auto it = nodes_.find(target); it != nodes_.end()) {
    if (auto old = children_.find(it->second.parent); old != children_.end()) old->second.delete_child(target);
  }
  NodePosition key{position ? *position : FractionalIndex(), last_move_op.idlp()};
  children_of(parent).insert_child(std::move(key), target);
  nodes_[target] = TreeNodeState{parent, std::move(position), last_move_op};
  return {};
}

bool TreeState::contains(const ContainerID& id) const { return get_child_index(id).has_value(); }

std::optional<TreeID> TreeState::get_child_index(const ContainerID& id) const {
  const ContainerID::Normal* n = id.as_normal();
  if (!n || id.container_type() != ContainerType::Map) return std::nullopt;
  TreeID node(n->peer, n->counter);
  std::optional<bool> deleted = is_node_deleted(node);
  if (!deleted || *deleted) return std::nullopt;
  return node;
}

QuibResult<std::vector<ContainerID>> TreeState::apply_local_op(const TreeOp& op, const IdFull& op_id) {
  struct Visitor {
    TreeState& s;
    const IdFull& id;
    QuibResult<std::vector<ContainerID>> operator()(const TreeOp::Create& c) const {
      auto r = s.mov(c.target, TreeParent::from_tree_id(c.parent), id, c.position, true);
      if (!r) return std::unexpected(r.error());
      return std::vector<ContainerID>{};
    }
    QuibResult<std::vector<ContainerID>> operator()(const TreeOp::Move& m) const {
      auto r = s.mov(m.target, TreeParent::from_tree_id(m.parent), id, m.position, true);
      if (!r) return std::unexpected(r.error());
      return std::vector<ContainerID>{};
    }
    QuibResult<std::vector<ContainerID>> operator()(const TreeOp::Delete& d) const {
      auto r = s.mov(d.target, TreeParent::Deleted{}, id, std::nullopt, true);
      if (!r) return std::unexpected(r.error());
      return std::vector<ContainerID>{meta_map_of(d.target)};
    }
  };
  return std::visit(Visitor{*this, op_id}, op.variant());
}

namespace {

// Whether a move was refused because its parent is a node this tree never
// had. The move cache keeps a crafted op that puts a node under a node no
// op created (nothing above it is a cycle), so a checkout hands such items
// over too; the node stays where it was here, as an import in any order
// leaves it, and what a later create of that parent brings to life comes
// as items of its own.
bool under_absent_node(const QuibError& e) {
  const auto* tree = e.get_if<QuibError::TreeError>();
  return tree && tree->error.is<MovableTreeError::TreeNodeParentNotFound>();
}

// Applies a delta; `events`, when given, receives the event items. The
// items describe the live tree only: a subscriber that applies them in order
// to the tree it last saw gets the live tree after each one. A deleted node
// leaves with its subtree, and a node that comes back to life brings its
// whole live subtree with it, node by node, parents first.
struct DeltaApplier {
  TreeState& state;
  std::vector<TreeDiffItem>* events;
  // Imports check creates and moves and skip those that would break the
  // tree, as the move cache skips them. A linear import is an import too:
  // its items are the peers' ops as they came, and a crafted one that would
  // break the tree is skipped in whatever order the changes arrive, so
  // every peer converges. A checkout hands over only what the move cache
  // accepted, so there every item must apply.
  bool guarded;

  bool deleted(const TreeID& id) const { return state.is_node_deleted(id).value_or(true); }

  void emit(const TreeID& target, TreeDiffItem::Action action) const {
    if (events) events->push_back(TreeDiffItem{target, std::move(action)});
  }

  std::size_t index_of(const TreeID& id) const {
    std::optional<std::size_t> i = state.get_index_by_tree_id(id);
    QUIB_ASSERT_MSG(i.has_value(), "a live tree node has no index among its siblings");
    return *i;
  }

  // A node the subscriber did not have: it and its live subtree, parents
  // first.
  void emit_created(const TreeID& target, const TreeParent& parent, const std::optional<FractionalIndex>& position) {
    emit(target, TreeDiffItem::Create{parent, index_of(target), position.value_or(FractionalIndex())});
    for (TreeNodeRecord& r : state.descendants_bfs(TreeParent(target))) {
      emit(r.id, TreeDiffItem::Create{r.parent, r.index, std::move(r.position)});
    }
  }

  QuibResult<void> apply(const TreeDeltaItem& item) {
    const TreeID& target = item.target;
    const IdFull& op = item.last_effective_move_op_id;
    return std::visit(
        [&](const auto& a) -> QuibResult<void> {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, TreeDeltaItem::UnCreate>) {
            uncreate(target);
            return {};
          } else {
            constexpr bool is_create = std::is_same_v<A, TreeDeltaItem::Create>;
            constexpr bool may_skip = is_create || std::is_same_v<A, TreeDeltaItem::Move>;
            const auto* row = find(target);
            // What the subscriber has: a live node, at its place among its
            // siblings.
            const std::optional<std::size_t> at =
                row && !deleted(target) ? state.get_index_by_tree_id(target) : std::nullopt;
            const bool was_live = at.has_value();
            const std::size_t old_index = at.value_or(0);
            TreeParent old_parent = row ? row->parent : TreeParent();
            std::optional<FractionalIndex> old_position = row ? row->position : std::nullopt;
            std::optional<FractionalIndex> position = a.position;
            // Every move is checked, so that no diff can make a node its own
            // ancestor; where the item had to apply, the refusal is the
            // caller's error.
            if (auto moved = state.mov(target, a.parent, op, position, true); !moved) {
              if ((may_skip && guarded) || under_absent_node(moved.error())) return {};
              return std::unexpected(moved.error());
            }
            if (!events) return {};
            const bool now_live = !deleted(target);
            if (was_live && now_live) {
              const std::size_t index = index_of(target);
              // A node put back where the subscriber already has it (the
              // subtree of a revived node comes once more from the diff).
              if (old_parent == a.parent && old_index == index && old_position == position) return {};
              if constexpr (is_create) {
                // A create of a node the subscriber has elsewhere: it leaves
                // its old place and is created at the new one.
                emit(target, TreeDiffItem::Delete{old_parent, old_index});
                emit_created(target, a.parent, position);
              } else {
                emit(target, TreeDiffItem::Move{a.parent, index, position.value_or(FractionalIndex()), old_parent,
                                                old_index});
              }
            } else if (was_live) {
              emit(target, TreeDiffItem::Delete{old_parent, old_index});
            } else if (now_live) {
              emit_created(target, a.parent, position);
            }
            return {};
          }
        },
        item.action);
  }

  const TreeNodeState* find(const TreeID& id) const {
    auto it = state.nodes().find(id);
    return it == state.nodes().end() ? nullptr : &it->second;
  }

  void uncreate(const TreeID& target) { state.uncreate(target, events); }
};

bool is_guarded(DiffCalcMode mode) { return mode != DiffCalcMode::Checkout; }

}  // namespace

QuibResult<void> TreeState::apply_diff(const TreeDelta& delta, DiffCalcMode mode) {
  DeltaApplier applier{*this, nullptr, is_guarded(mode)};
  for (const TreeDeltaItem& item : delta.diff) {
    if (auto r = applier.apply(item); !r) return r;
  }
  return {};
}

QuibResult<EventDiff> TreeState::apply_diff_and_convert(const TreeDelta& delta, DiffCalcMode mode) {
  TreeDiff out;
  DeltaApplier applier{*this, &out.diff, is_guarded(mode)};
  for (const TreeDeltaItem& item : delta.diff) {
    if (auto r = applier.apply(item); !r) return std::unexpected(r.error());
  }
  return make_event_tree_diff(std::move(out));
}

void TreeState::uncreate(const TreeID& target, std::vector<TreeDiffItem>* events) {
  auto it = nodes_.find(target);
  if (it == nodes_.end()) return;
  if (events && is_node_deleted(target) == false) {
    std::optional<std::size_t> index = get_index_by_tree_id(target);
    if (index) events->push_back(TreeDiffItem{target, TreeDiffItem::Delete{it->second.parent, *index}});
  }
  // The node leaves its parent's list whatever the parent, the deleted
  // root included, so no listed child is left without a row.
  if (auto list = children_.find(it->second.parent); list != children_.end()) list->second.delete_child(target);
  nodes_.erase(it);
}

std::vector<TreeNodeRecord> TreeState::descendants_bfs(const TreeParent& parent) const {
  std::vector<TreeNodeRecord> out;
  auto push_children = [&](const TreeParent& p) {
    const TreeNodeChildren* list = get_children(p);
    if (!list) return;
    std::size_t index = 0;
    list->for_each([&](const TreeChild& c) {
      auto row = nodes_.find(c.id);
      QUIB_ASSERT_MSG(row != nodes_.end(), "a listed tree child has no row");
      out.push_back(TreeNodeRecord{c.id, p, c.key.position, index++, row->second.last_move_op});
    });
  };
  push_children(parent);
  for (std::size_t i = 0; i < out.size(); ++i) push_children(TreeParent(out[i].id));
  return out;
}

void TreeState::nodes_under(const TreeParent& parent, std::vector<TreeNodeRecord>& out) const {
  // The children of a parent, then each child's own nodes in turn: a
  // depth-first walk kept on an explicit stack, so deep trees do not
  // exhaust the call stack.
  auto push_children = [&](const TreeParent& p) -> std::pair<std::size_t, std::size_t> {
    std::size_t start = out.size();
    if (const TreeNodeChildren* list = get_children(p)) {
      std::size_t index = 0;
      list->for_each([&](const TreeChild& c) {
        auto row = nodes_.find(c.id);
        QUIB_ASSERT_MSG(row != nodes_.end(), "a listed tree child has no row");
        out.push_back(TreeNodeRecord{c.id, p, c.key.position, index++, row->second.last_move_op});
      });
    }
    return {start, out.size()};
  };
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  stack.push_back(push_children(parent));
  while (!stack.empty()) {
    auto& [next, end] = stack.back();
    if (next == end) {
      stack.pop_back();
      continue;
    }
    TreeID child = out[next++].id;
    auto range = push_children(TreeParent(child));
    if (range.first != range.second) stack.push_back(range);
  }
}

EventDiff TreeState::to_diff() const {
  TreeDiff out;
  for (TreeNodeRecord& r : descendants_bfs(TreeParent::Root{})) {
    out.diff.push_back(TreeDiffItem{r.id, TreeDiffItem::Create{r.parent, r.index, std::move(r.position)}});
  }
  return make_event_tree_diff(std::move(out));
}

QuibResult<QuibValue> TreeState::get_deep_value(
    const std::function<QuibResult<QuibValue>(const TreeID&)>& meta_value) const {
  std::vector<TreeNodeRecord> nodes = descendants_bfs(TreeParent::Root{});
  // Breadth first, the children of one node are contiguous and come after
  // it, so the values are built from the last node back to the first.
  std::vector<std::pair<std::size_t, std::size_t>> children(nodes.size(), {0, 0});
  std::unordered_map<TreeID, std::size_t> at;
  at.reserve(nodes.size());
  std::vector<TreeID> tops;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    at.emplace(nodes[i].id, i);
    if (const TreeID* p = nodes[i].parent.node()) {
      auto& range = children[at.at(*p)];
      if (range.first == range.second) range = {i, i};
      range.second = i + 1;
    }
  }
  std::vector<QuibValue> built(nodes.size());
  for (std::size_t i = nodes.size(); i-- > 0;) {
    const TreeNodeRecord& r = nodes[i];
    QuibValueMap m;
    m.emplace("id", QuibValue::from_string(text_of(r.id)));
    if (const TreeID* p = r.parent.node()) {
      m.emplace("parent", QuibValue::from_string(text_of(*p)));
    } else {
      m.emplace("parent", QuibValue::null());
    }
    auto meta = meta_value(r.id);
    if (!meta) return std::unexpected(meta.error());
    m.emplace("meta", std::move(*meta));
    m.emplace("index", QuibValue::from_i64(static_cast<std::int64_t>(r.index)));
    m.emplace("fractional_index", QuibValue::from_string(r.position.to_hex()));
    QuibValueList kids;
    auto [from, to] = children[i];
    kids.reserve(to - from);
    for (std::size_t k = from; k < to; ++k) kids.push_back(std::move(built[k]));
    m.emplace("children", QuibValue::from_list(std::move(kids)));
    built[i] = QuibValue::from_map(std::move(m));
  }
  QuibValueList top;
  for (std::size_t i = 0; i < nodes.size() && nodes[i].parent.is_root(); ++i) top.push_back(std::move(built[i]));
  return QuibValue::from_list(std::move(top));
}

QuibValue TreeState::get_value() const {
  auto v = get_deep_value([](const TreeID& id) -> QuibResult<QuibValue> {
    return QuibValue::from_container(meta_map_of(id));
  });
  return std::move(*v);
}

std::vector<ContainerID> TreeState::alive_meta_maps() const {
  std::vector<ContainerID> out;
  for (const TreeNodeRecord& r : descendants_bfs(TreeParent::Root{})) out.push_back(meta_map_of(r.id));
  return out;
}

PositionResult TreeState::generate_position_at(const TreeID& target, const TreeParent& parent, std::size_t index,
                                               WhenOff when_off) {
  TreeRng* rng = nullptr;
  std::uint8_t jitter = 0;
  if (auto* gen = std::get_if<PositionSetting::Generate>(&position_setting_.v)) {
    rng = &gen->rng;
    jitter = gen->jitter;
  } else if (when_off == WhenOff::Fail) {
    return PositionResult{PositionResult::NotEnabled{}};
  } else if (when_off == WhenOff::Default) {
    return PositionResult{PositionResult::Position{FractionalIndex()}};
  }
  bool jittered = rng != nullptr && jitter > 0;

  const TreeNodeChildren& list = children_of(parent);
  std::size_t n = list.len();
  if (n == 0) {
    if (!jittered) return PositionResult{PositionResult::Position{FractionalIndex()}};
    return PositionResult{PositionResult::Position{FractionalIndex::push_jitter({}, *rng, jitter)}};
  }
  const TreeChild* left = index >= 1 && index - 1 < n ? list.get_elem_at(index - 1) : nullptr;
  const FractionalIndex* lower = left ? &left->key.position : nullptr;

  auto between = [&](const FractionalIndex* lo, const FractionalIndex* hi) {
    return jittered ? FractionalIndex::new_jittered(lo, hi, *rng, jitter) : FractionalIndex::make(lo, hi);
  };
  auto evenly = [&](const FractionalIndex* lo, const FractionalIndex* hi, std::size_t count) {
    return jittered ? FractionalIndex::generate_n_evenly_jittered(lo, hi, count, *rng, jitter)
                    : FractionalIndex::generate_n_evenly(lo, hi, count);
  };

  const TreeChild* right = index < n ? list.get_elem_at(index) : nullptr;
  if (!right || !left || left->key.position != right->key.position) {
    if (auto key = between(lower, right ? &right->key.position : nullptr)) {
      return PositionResult{PositionResult::Position{std::move(*key)}};
    }
  }
  if (!right) return PositionResult{PositionResult::Position{FractionalIndex()}};
  // No key fits before the right neighbour (equal keys, or stored keys with
  // no room between them): the target and the following siblings get new
  // keys, up to the first sibling that leaves room above the left one.
  std::vector<TreeID> reset{right->id};
  for (std::size_t i = index + 1;; ++i) {
    const TreeChild* next = i < n ? list.get_elem_at(i) : nullptr;
    auto keys = evenly(lower, next ? &next->key.position : nullptr, reset.size() + 1);
    if (keys) {
      PositionResult::Respread out;
      out.keys.emplace_back(target, std::move((*keys)[0]));
      for (std::size_t k = 0; k < reset.size(); ++k) out.keys.emplace_back(reset[k], std::move((*keys)[k + 1]));
      return PositionResult{std::move(out)};
    }
    if (!next) break;
    reset.push_back(next->id);
  }
  // Nothing fits above the left neighbour at all (a stored key with no
  // successor): the default key keeps the document usable.
  return PositionResult{PositionResult::Position{FractionalIndex()}};
}

}  // namespace quib
