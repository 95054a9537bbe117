#include "engine/diff_calc/tree_diff_calc.h"

#include <algorithm>
#include <limits>

#include "engine/common/assert.h"

namespace quib {

namespace {

using OpStamp = std::pair<Lamport, PeerID>;
using TreeOps = decltype(TreeOpGroup::ops);

OpStamp stamp_of(const TreeMoveRecord& r) { return OpStamp(r.id.lamport, r.id.peer); }

// The greatest Lamport time of the version's ops: that of the last op of
// each change its frontiers name. None for the empty version.
Lamport upper_lamport(OpLog& oplog, const Frontiers& frontiers) {
  if (frontiers.empty()) return std::numeric_limits<Lamport>::max();
  return oplog.max_last_op_lamport(frontiers.to_vec(), 0);
}

// The least stamp of the ops in which the cache and `target` differ: held
// by the cache but not the target, or the other way round. None when they
// hold the same tree ops.
std::optional<OpStamp> lowest_difference(const TreeMoveCache& cache, const TreeOps& ops, const VersionVector& target) {
  std::optional<OpStamp> lowest;
  auto lower = [&](OpStamp s) {
    if (!lowest || s < *lowest) lowest = s;
  };
  for (const auto& [node, records] : cache.nodes()) {
    for (const TreeMoveRecord& r : records) {
      if (target.includes_id(r.id.id())) continue;
      lower(stamp_of(r));
      break;
    }
  }
  for (const auto& [stamp, entry] : ops) {
    ID id(stamp.second, entry.second);
    if (target.includes_id(id) && !cache.current_vv().includes_id(id)) {
      lower(stamp);
      break;
    }
  }
  return lowest;
}

// Moves the cache to a version by taking back every record at or above
// `from` (greatest first) and replaying the target's ops from there on, up
// to Lamport `upper`. With `items`, each change of a node's effective place
// becomes an item, kept in step with a parent-to-children cache.
class Replay {
 public:
  Replay(TreeMoveCache& cache, const TreeOps& ops, std::vector<TreeDeltaItem>* items)
      : cache_(cache), ops_(ops), items_(items) {
    if (items_) children_ = ParentChildrenCache::from_cache(cache_);
  }

  void run(OpStamp from, const VersionVector& target, Lamport upper) {
    retreat_from(from);
    forward(from, target, upper);
    cache_.set_current_vv(target);
  }

 private:
  void retreat_from(OpStamp from) {
    std::vector<TreeMoveRecord> back;
    for (const auto& [node, records] : cache_.nodes()) {
      for (auto r = records.rbegin(); r != records.rend() && stamp_of(*r) >= from; ++r) back.push_back(*r);
    }
    std::sort(back.begin(), back.end(), TreeMoveRecordOrder());
    for (auto r = back.rbegin(); r != back.rend(); ++r) {
      const TreeID target = r->op->target();
      cache_.retreat(*r);
      if (!items_ || !r->effective) continue;
      TreeNodePlace now = cache_.parent_of(target);
      TreeParentRef was = tree_op_parent_ref(*r->op);
      bool new_deleted = cache_.is_parent_deleted(now.parent);
      bool old_deleted = cache_.is_parent_deleted(was);
      children_.record_change(target, was, now.parent);
      push(target, now.parent, std::move(now.position), new_deleted, old_deleted, now.last_move);
    }
  }

  void forward(OpStamp from, const VersionVector& target, Lamport upper) {
    for (auto it = ops_.lower_bound(from); it != ops_.end() && it->first.first <= upper; ++it) {
      const auto& [stamp, entry] = *it;
      IdFull id(stamp.second, stamp.first, entry.second);
      if (cache_.current_vv().includes_id(id.id()) || !target.includes_id(id.id())) continue;
      const TreeOp& op = *entry.first;
      const TreeID node = op.target();
      TreeParentRef old_parent;
      TreeParentRef new_parent = tree_op_parent_ref(op);
      bool new_deleted = false;
      bool old_deleted = false;
      if (items_) {
        old_parent = cache_.parent_of(node).parent;
        new_deleted = cache_.is_parent_deleted(new_parent);
        old_deleted = cache_.is_parent_deleted(old_parent) ||
                      std::holds_alternative<TreeParent::Unexist>(old_parent.variant());
      }
      if (!cache_.apply(TreeMoveRecord{entry.first, id, false})) continue;
      if (!items_) continue;
      children_.record_change(node, old_parent, new_parent);
      push(node, new_parent, tree_op_position(op), new_deleted, old_deleted, id);
    }
  }

  // One item by the table of where the node was and where it is now: out
  // of existence, within, into or out of the deleted area, or a move among
  // live nodes. A node that comes out is followed by its whole subtree.
  void push(const TreeID& target, const TreeParentRef& parent, std::optional<FractionalIndex> position,
            bool new_deleted, bool old_deleted, const IdFull& last) {
    if (std::holds_alternative<TreeParent::Unexist>(parent.variant())) {
      items_->push_back(TreeDeltaItem{target, TreeDeltaItem::UnCreate{}, last});
      return;
    }
    if (new_deleted) {
      if (old_deleted) {
        items_->push_back(TreeDeltaItem{target, TreeDeltaItem::MoveInDelete{parent, std::move(position)}, last});
      } else {
        items_->push_back(TreeDeltaItem{target, TreeDeltaItem::Delete{parent, std::move(position)}, last});
      }
      return;
    }
    QUIB_ASSERT_MSG(position.has_value(), "a tree node placed outside the deleted area has no position");
    if (!old_deleted) {
      items_->push_back(TreeDeltaItem{target, TreeDeltaItem::Move{parent, std::move(*position)}, last});
      return;
    }
    items_->push_back(TreeDeltaItem{target, TreeDeltaItem::Create{parent, std::move(*position)}, last});
    push_recreated_descendants(target);
  }

  // The subtree of a node that came into existence or out of the deleted
  // area, node by node, parents first; the children of one node together,
  // in ascending TreeID order.
  void push_recreated_descendants(const TreeID& root) {
    std::vector<TreeID> stack{root};
    while (!stack.empty()) {
      TreeID node = stack.back();
      stack.pop_back();
      std::vector<NodeChild> kids = children_.children_of(TreeParent(node), cache_);
      for (NodeChild& c : kids) {
        QUIB_ASSERT_MSG(c.position.has_value(), "a tree node under a live parent has no position");
        items_->push_back(TreeDeltaItem{c.id, TreeDeltaItem::Create{TreeParent(node), std::move(*c.position)}, c.last_move});
      }
      for (const NodeChild& c : kids) stack.push_back(c.id);
    }
  }

  TreeMoveCache& cache_;
  const TreeOps& ops_;
  std::vector<TreeDeltaItem>* items_;
  ParentChildrenCache children_;
};

}  // namespace

QuibResult<void> TreeDiffCalculator::start_tracking(const DiffCalcContext&, const VersionVector&, DiffCalcMode mode) {
  items_.clear();
  lowest_fed_.reset();
  switch (mode) {
    case DiffCalcMode::Checkout:
    case DiffCalcMode::Import: collect_ = Collect::CheckoutDiff; break;
    case DiffCalcMode::ImportGreaterUpdates: collect_ = Collect::ImportGreaterUpdates; break;
    case DiffCalcMode::Linear: collect_ = Collect::Linear; break;
  }
  return {};
}

QuibResult<void> TreeDiffCalculator::apply_change(const DiffCalcContext&, const ChangeOp& change_op,
                                                 const VersionVector*) {
  const TreeOp* op = change_op.op->content.as_tree();
  if (!op) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  IdFull id(change_op.peer, change_op.lamport + change_op.start,
            change_op.op->counter + static_cast<Counter>(change_op.start));
  if (collect_ == Collect::CheckoutDiff) {
    OpStamp s(id.lamport, id.peer);
    if (!lowest_fed_ || s < *lowest_fed_) lowest_fed_ = s;
    return {};
  }
  // The deleted root is no node: an op that names it as its target has no
  // effect, as the move cache refuses it.
  if (op->target().is_delete_root()) return {};
  TreeDeltaItem item{op->target(), TreeDeltaItem::UnCreate{}, id};
  if (const auto* create = op->get_if<TreeOp::Create>()) {
    item.action = TreeDeltaItem::Create{tree_op_parent_ref(*op), create->position};
  } else if (const auto* move = op->get_if<TreeOp::Move>()) {
    item.action = TreeDeltaItem::Move{tree_op_parent_ref(*op), move->position};
  } else {
    item.action = TreeDeltaItem::Delete{TreeParent::Deleted{}, std::nullopt};
  }
  items_.push_back(std::move(item));
  return {};
}

QuibResult<CalculatedDiff> TreeDiffCalculator::calculate_diff(const DiffCalcContext& ctx, ContainerIdx,
                                                              const DiffCalcVersionInfo& info,
                                                              const OnNewContainer& on_new_container) {
  if (collect_ == Collect::Linear) {
    return std::pair{make_raw_tree_diff(TreeDelta{std::exchange(items_, {})}), DiffCalcMode::Linear};
  }
  if (collect_ == Collect::ImportGreaterUpdates) {
    // The order is found on the stamps alone and the items moved once.
    std::vector<std::pair<OpStamp, std::size_t>> order;
    order.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const IdFull& id = items_[i].last_effective_move_op_id;
      order.emplace_back(OpStamp(id.lamport, id.peer), i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    TreeDelta delta;
    delta.diff.reserve(order.size());
    for (const auto& [stamp, i] : order) delta.diff.push_back(std::move(items_[i]));
    items_.clear();
    return std::pair{make_raw_tree_diff(std::move(delta)), DiffCalcMode::ImportGreaterUpdates};
  }
  auto delta = checkout_diff(ctx.oplog, ctx.history, info);
  if (!delta) return std::unexpected(delta.error());
  for (const TreeDeltaItem& item : delta->diff) {
    if (std::holds_alternative<TreeDeltaItem::Create>(item.action)) {
      on_new_container(ContainerID::new_normal(item.target.id(), ContainerType::Map));
    }
  }
  return std::pair{make_raw_tree_diff(std::move(*delta)), DiffCalcMode::Checkout};
}

QuibResult<TreeDelta> TreeDiffCalculator::checkout_diff(OpLog& oplog, ContainerHistoryCache& history,
                                                        const DiffCalcVersionInfo& info) {
  if (auto built = history.ensure_trees(); !built) return std::unexpected(built.error());
  Lamport from_upper = upper_lamport(oplog, info.from_frontiers);
  Lamport to_upper = upper_lamport(oplog, info.to_frontiers);
  return history.with_tree_group(container_, [&](TreeOpGroup* group) -> TreeDelta {
    QUIB_ASSERT_MSG(group != nullptr, "a tree container with ops has no tree op group in the history cache");
    std::lock_guard lock(group->move_cache_mu);
    TreeMoveCache& cache = group->move_cache;

    // To the source first, without items: the cache stays at the version
    // the last computation left it, which need not be this one's source.
    if (cache.current_vv().partial_cmp(info.from_vv) != std::partial_ordering::equivalent) {
      if (std::optional<OpStamp> from = lowest_difference(cache, group->ops, info.from_vv)) {
        Replay(cache, group->ops, nullptr).run(*from, info.from_vv, from_upper);
      } else {
        cache.set_current_vv(info.from_vv);
      }
    }

    // Every op that lies in one version only was fed to this calculator,
    // so its lowest stamp is where the two replays part.
    std::optional<OpStamp> from = lowest_fed_;
    if (!from) from = lowest_difference(cache, group->ops, info.to_vv);
    TreeDelta delta;
    if (from) {
      Replay(cache, group->ops, &delta.diff).run(*from, info.to_vv, to_upper);
    } else {
      cache.set_current_vv(info.to_vv);
    }
    return delta;
  });
}

void TreeDiffCalculator::finish_this_round() {
  items_.clear();
  lowest_fed_.reset();
  collect_ = Collect::CheckoutDiff;
}

}  // namespace quib
