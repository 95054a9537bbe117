// The tree diff calculator through the driver: the items each way of
// calculating gives (replay of the move cache for imports and checkouts,
// the ops as they come for Linear and ImportGreaterUpdates), and the state
// they leave.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/diff_calc/tree_fixture.h"

namespace quib {
namespace {

using namespace tree_test;

const TreeID A(1, 0), B(1, 1), C(1, 2);

// Where the state has a node: its parent, or Unexist when it has no row.
TreeParentRef parent_in(TreeDoc& d, const TreeID& id) {
  const TreeState* t = d.tree_state();
  if (!t) return TreeParent::Unexist{};
  auto it = t->nodes().find(id);
  return it == t->nodes().end() ? TreeParentRef(TreeParent::Unexist{}) : it->second.parent;
}

template <class Action>
const Action* action_of(const TreeDeltaItem& item) {
  return std::get_if<Action>(&item.action);
}

bool reported_new(const DiffCalcResult& r, TreeDoc& d, const TreeID& node) {
  ContainerIdx meta = d.arena.register_container(ContainerID::new_normal(node.id(), ContainerType::Map));
  return std::any_of(r.diffs.begin(), r.diffs.end(), [&](const ContainerDiff& x) { return x.idx == meta && x.is_new; });
}

TEST(TreeDiffCalculator, ConcurrentMovesThatWouldCloseACycle) {
  TreeDoc d;
  d.add({tree_change(1, 0, Frontiers(), {create_under(std::nullopt), create_under(std::nullopt)}, d.tree)});
  // A under B by (2, peer 2) and B under A by (2, peer 3), imported
  // together: the first is effective, the second refused.
  DiffCalcResult r = d.add({tree_change(2, 0, Frontiers(ID(1, 1)), {move_under(A, B)}, d.tree),
                            tree_change(3, 0, Frontiers(ID(1, 1)), {move_under(B, A)}, d.tree)});
  EXPECT_EQ(r.mode, DiffCalcMode::Import);
  const TreeDelta* delta = tree_delta(r, d.tree);
  ASSERT_NE(delta, nullptr);
  ASSERT_EQ(delta->diff.size(), 1u);
  EXPECT_EQ(delta->diff[0].target, A);
  const auto* mv = action_of<TreeDeltaItem::Move>(delta->diff[0]);
  ASSERT_NE(mv, nullptr);
  EXPECT_EQ(mv->parent, TreeParent(B));
  EXPECT_EQ(delta->diff[0].last_effective_move_op_id, IdFull(2, 2, 0));
  EXPECT_EQ(parent_in(d, A), TreeParent(B));
  EXPECT_EQ(parent_in(d, B), TreeParent(TreeParent::Root{}));
}

TEST(TreeDiffCalculator, ConcurrentOpBelowTheSourcesLatestChangeIsReplayedInOrder) {
  // Peer 1 creates A and B; peer 3 creates X on top; peer 1 then moves B
  // under A (Lamport 3). Peer 2, having seen only A and B, moves A under B.
  // Its op's Lamport time (2) lies below every change of the source's
  // frontier, and peer 1's B-under-A follows it in replay order, so that
  // one must now be refused.
  TreeDoc d;
  d.add({tree_change(1, 0, Frontiers(), {create_under(std::nullopt), create_under(std::nullopt)}, d.tree)});
  d.add({tree_change(3, 0, Frontiers(ID(1, 1)), {create_under(std::nullopt)}, d.tree)});
  d.add({tree_change(1, 2, Frontiers(ID(3, 0)), {move_under(B, A)}, d.tree)});
  EXPECT_EQ(parent_in(d, B), TreeParent(A));
  DiffCalcResult r = d.add({tree_change(2, 0, Frontiers(ID(1, 1)), {move_under(A, B)}, d.tree)});
  EXPECT_EQ(r.mode, DiffCalcMode::Import);
  EXPECT_EQ(parent_in(d, A), TreeParent(B));
  EXPECT_EQ(parent_in(d, B), TreeParent(TreeParent::Root{}));
}

TEST(TreeDiffCalculator, CheckingOutAVersionWithoutACreateUncreatesTheNode) {
  TreeDoc d;
  d.add({tree_change(1, 0, Frontiers(), {create_under(std::nullopt)}, d.tree)});
  Frontiers early = d.oplog.frontiers();
  VersionVector early_vv = d.oplog.vv();
  d.add({tree_change(1, 1, Frontiers(ID(1, 0)), {create_under(A)}, d.tree)});
  ASSERT_EQ(parent_in(d, B), TreeParent(A));

  DiffCalculator calc(DiffCalculator::RetainMode::Always);
  DiffCalcResult r = d.move_state(d.state, calc, d.oplog.vv(), d.oplog.frontiers(), early_vv, early, TriggerKind::Checkout);
  const TreeDelta* delta = tree_delta(r, d.tree);
  ASSERT_NE(delta, nullptr);
  ASSERT_EQ(delta->diff.size(), 1u);
  EXPECT_EQ(delta->diff[0].target, B);
  EXPECT_NE(action_of<TreeDeltaItem::UnCreate>(delta->diff[0]), nullptr);
  EXPECT_EQ(delta->diff[0].last_effective_move_op_id, kNoTreeMoveOp);
  EXPECT_EQ(parent_in(d, B), TreeParent(TreeParent::Unexist{}));
}

TEST(TreeDiffCalculator, ANodeBackFromTheDeletedAreaBringsItsSubtree) {
  // A at the root; B and C under A; D under B, E under C. Peer 1 deletes
  // A; peer 2, concurrently and later in replay order, moves it back.
  TreeDoc d;
  const TreeID D(1, 3), E(1, 4);
  d.add({tree_change(1, 0, Frontiers(),
                     {create_under(std::nullopt), create_under(A, 0x40), create_under(A, 0x20), create_under(B),
                      create_under(C)},
                     d.tree)});
  Frontiers built = d.oplog.frontiers();
  d.add({tree_change(1, 5, built, {delete_node(A)}, d.tree)});
  DiffCalcResult r = d.add({tree_change(2, 0, built, {move_under(A, std::nullopt, 0x99)}, d.tree)});
  const TreeDelta* delta = tree_delta(r, d.tree);
  ASSERT_NE(delta, nullptr);
  // Parents before children, the children of a node together in TreeID
  // order, and the last child listed expanded first.
  std::vector<std::pair<TreeID, TreeParentRef>> want = {
      {A, TreeParent::Root{}}, {B, TreeParent(A)}, {C, TreeParent(A)}, {E, TreeParent(C)}, {D, TreeParent(B)}};
  ASSERT_EQ(delta->diff.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto* create = action_of<TreeDeltaItem::Create>(delta->diff[i]);
    ASSERT_NE(create, nullptr) << i;
    EXPECT_EQ(delta->diff[i].target, want[i].first) << i;
    EXPECT_EQ(create->parent, want[i].second) << i;
    EXPECT_TRUE(reported_new(r, d, want[i].first)) << i;
  }
  EXPECT_EQ(action_of<TreeDeltaItem::Create>(delta->diff[0])->position, pos(0x99));
  EXPECT_EQ(action_of<TreeDeltaItem::Create>(delta->diff[1])->position, pos(0x40));
  EXPECT_EQ(delta->diff[1].last_effective_move_op_id, IdFull(1, 1, 1));
  EXPECT_EQ(parent_in(d, A), TreeParent(TreeParent::Root{}));
  EXPECT_EQ(*d.tree_state()->is_node_deleted(E), false);
}

TEST(TreeDiffCalculator, MovesAndDeletesInsideAndIntoTheDeletedArea) {
  // A and B at the root, X under A; then A and B are deleted, then X
  // moves from A to B. Checking out the version before that move takes X
  // back from deleted B to deleted A.
  TreeDoc d;
  const TreeID X(1, 2);
  d.add({tree_change(1, 0, Frontiers(), {create_under(std::nullopt), create_under(std::nullopt), create_under(A, 0x30)},
                     d.tree)});
  d.add({tree_change(1, 3, d.oplog.frontiers(), {delete_node(A), delete_node(B)}, d.tree)});
  Frontiers deleted = d.oplog.frontiers();
  VersionVector deleted_vv = d.oplog.vv();
  d.add({tree_change(1, 5, deleted, {move_under(X, B, 0x70)}, d.tree)});
  DiffCalculator calc(DiffCalculator::RetainMode::Always);
  DiffCalcResult r =
      d.move_state(d.state, calc, d.oplog.vv(), d.oplog.frontiers(), deleted_vv, deleted, TriggerKind::Checkout);
  const TreeDelta* delta = tree_delta(r, d.tree);
  ASSERT_NE(delta, nullptr);
  ASSERT_EQ(delta->diff.size(), 1u);
  const auto* in_delete = action_of<TreeDeltaItem::MoveInDelete>(delta->diff[0]);
  ASSERT_NE(in_delete, nullptr);
  EXPECT_EQ(in_delete->parent, TreeParent(A));
  EXPECT_EQ(in_delete->position, pos(0x30));
  EXPECT_EQ(delta->diff[0].last_effective_move_op_id, IdFull(1, 2, 2));
  EXPECT_FALSE(reported_new(r, d, X));
  EXPECT_EQ(parent_in(d, X), TreeParent(A));

  // A concurrent delete of a live node: parent Deleted, no position, the
  // delete's own id.
  TreeDoc e;
  e.add({tree_change(1, 0, Frontiers(), {create_under(std::nullopt), create_under(std::nullopt)}, e.tree)});
  e.add({tree_change(1, 2, e.oplog.frontiers(), {move_under(B, A)}, e.tree)});
  r = e.add({tree_change(3, 0, Frontiers(ID(1, 1)), {delete_node(A)}, e.tree)});
  delta = tree_delta(r, e.tree);
  ASSERT_NE(delta, nullptr);
  ASSERT_EQ(delta->diff.size(), 1u);
  const auto* gone = action_of<TreeDeltaItem::Delete>(delta->diff[0]);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->parent, TreeParent(TreeParent::Deleted{}));
  EXPECT_EQ(gone->position, std::nullopt);
  EXPECT_EQ(delta->diff[0].last_effective_move_op_id, IdFull(3, 2, 0));
  EXPECT_EQ(*e.tree_state()->is_node_deleted(B), true);
}

TEST(TreeDiffCalculator, LinearMovesAreTakenAsTheyCome) {
  TreeDoc d;
  d.add({tree_change(1, 0, Frontiers(), {create_under(std::nullopt), create_under(std::nullopt), create_under(A)},
                     d.tree)});
  d.add({tree_change(1, 3, Frontiers(ID(1, 2)), {delete_node(B)}, d.tree)});
  // A (with its child C) goes under the deleted B, along one chain.
  DiffCalcResult r = d.add({tree_change(1, 4, Frontiers(ID(1, 3)), {move_under(A, B)}, d.tree)});
  EXPECT_EQ(r.mode, DiffCalcMode::Linear);
  const TreeDelta* delta = tree_delta(r, d.tree);
  ASSERT_NE(delta, nullptr);
  ASSERT_EQ(delta->diff.size(), 1u);
  const auto* mv = action_of<TreeDeltaItem::Move>(delta->diff[0]);
  ASSERT_NE(mv, nullptr);
  EXPECT_EQ(mv->parent, TreeParent(B));
  EXPECT_EQ(r.diffs.size(), 1u);  // no meta map reported new
  EXPECT_EQ(*d.tree_state()->is_node_deleted(C), true);
}

TEST(TreeDiffCalculator, UpdatesOntoAnEmptySourceAreSortedByStamp) {
  TreeDoc d;
  // Peer 2's change (two ops, Lamport 0 and 1) and peer 1's (one op, 0):
  // not one chain.
  DiffCalcResult r = d.add({tree_change(2, 0, Frontiers(), {create_under(std::nullopt), create_under(std::nullopt)},
                                        d.tree),
                            tree_change(1, 0, Frontiers(), {create_under(std::nullopt)}, d.tree)});
  EXPECT_EQ(r.mode, DiffCalcMode::ImportGreaterUpdates);
  const TreeDelta* delta = tree_delta(r, d.tree);
  ASSERT_NE(delta, nullptr);
  ASSERT_EQ(delta->diff.size(), 3u);
  EXPECT_EQ(delta->diff[0].last_effective_move_op_id, IdFull(1, 0, 0));
  EXPECT_EQ(delta->diff[1].last_effective_move_op_id, IdFull(2, 0, 0));
  EXPECT_EQ(delta->diff[2].last_effective_move_op_id, IdFull(2, 1, 1));
}

TEST(TreeDiffCalculator, NothingToDoAtTheCachesOwnVersion) {
  TreeDoc d;
  d.add({tree_change(1, 0, Frontiers(), {create_under(std::nullopt)}, d.tree)});
  // A checkout to where the state already is leaves the cache there.
  DiffCalculator calc(DiffCalculator::RetainMode::Always);
  Frontiers none;
  AppState empty(d.arena, StateConfig{}, nullptr);
  d.move_state(empty, calc, VersionVector(), none, d.oplog.vv(), d.oplog.frontiers(), TriggerKind::Checkout);

  TreeDiffCalculator tree(d.tree);
  DiffCalcContext ctx{d.oplog, *d.history, d.arena};
  ASSERT_TRUE(tree.start_tracking(ctx, d.oplog.vv(), DiffCalcMode::Checkout));
  DiffCalcVersionInfo info{d.oplog.vv(), d.oplog.vv(), d.oplog.frontiers(), d.oplog.frontiers()};
  int reported = 0;
  auto r = tree.calculate_diff(ctx, d.tree, info, [&](const ContainerID& id) {
    ++reported;
    return d.arena.register_container(id);
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(is_empty(r->first));
  EXPECT_EQ(reported, 0);
}

}  // namespace
}  // namespace quib
