// The tree move cache: which ops take effect, where nodes hang, taking ops
// back from the top, the records made from a tree state (as the history
// cache makes them from its shallow-root state), and the parent-to-children
// cache. A model test replays random op sequences and
// compares every node's place with a plain replay.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/diff_calc/tree_move_cache.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/oplog/change_store_source.h"

namespace quib {
namespace {

const TreeID A(1, 0), B(1, 1), C(2, 0), D(2, 1);

FractionalIndex pos(std::uint8_t b) { return FractionalIndex::from_vec({b}); }

std::shared_ptr<const TreeOp> create(TreeID target, std::optional<TreeID> parent, std::uint8_t p = 0x80) {
  return std::make_shared<const TreeOp>(TreeOp::Create{target, parent, pos(p)});
}
std::shared_ptr<const TreeOp> move(TreeID target, std::optional<TreeID> parent, std::uint8_t p = 0x80) {
  return std::make_shared<const TreeOp>(TreeOp::Move{target, parent, pos(p)});
}
std::shared_ptr<const TreeOp> del(TreeID target) { return std::make_shared<const TreeOp>(TreeOp::Delete{target}); }

TreeMoveRecord rec(std::shared_ptr<const TreeOp> op, PeerID peer, Lamport lamport, Counter counter) {
  return TreeMoveRecord{std::move(op), IdFull(peer, lamport, counter), false};
}

// A root, A under the root, B under A, C under B (peer 1 then peer 2).
void build_chain(TreeMoveCache& c) {
  ASSERT_TRUE(c.apply(rec(create(A, std::nullopt), 1, 0, 0)));
  ASSERT_TRUE(c.apply(rec(create(B, A), 1, 1, 1)));
  ASSERT_TRUE(c.apply(rec(create(C, B), 2, 2, 0)));
}

TEST(TreeMoveCache, CyclesAreRefusedAndTheOlderPlaceHolds) {
  TreeMoveCache c;
  build_chain(c);
  // A under its grandchild C.
  EXPECT_FALSE(c.apply(rec(move(A, C), 2, 3, 1)));
  TreeNodePlace a = c.parent_of(A);
  EXPECT_EQ(a.parent, TreeParent(TreeParent::Root{}));
  EXPECT_EQ(a.last_move, IdFull(1, 0, 0));
  // A under itself, once the cache knows A.
  EXPECT_FALSE(c.apply(rec(move(A, A), 1, 4, 2)));
  EXPECT_EQ(c.parent_of(A).last_move, IdFull(1, 0, 0));
  // A create whose parent is the node itself: the cache has not seen the
  // node, and it must still be refused, not walk for ever.
  EXPECT_FALSE(c.apply(rec(create(D, D), 2, 5, 1)));
  TreeNodePlace d = c.parent_of(D);
  EXPECT_EQ(d.parent, TreeParent(TreeParent::Unexist{}));
  EXPECT_EQ(d.last_move, kNoTreeMoveOp);
  // A node met on the way up that was never created still stops a cycle:
  // X hangs under the unknown Y, then Y goes under X.
  const TreeID X(3, 0), Y(3, 9);
  EXPECT_TRUE(c.apply(rec(move(X, Y), 3, 6, 0)));
  EXPECT_FALSE(c.apply(rec(move(Y, X), 3, 7, 1)));
}

TEST(TreeMoveCache, AncestorQueries) {
  TreeMoveCache c;
  build_chain(c);
  struct Case {
    const char* name;
    TreeID ancestor;
    TreeParentRef parent;
    bool expected;
  } cases[] = {
      {"the parent itself", B, TreeParent(B), true},
      {"grandparent", A, TreeParent(C), true},
      {"a descendant is not an ancestor", C, TreeParent(A), false},
      {"root", A, TreeParent::Root{}, false},
      {"deleted area", A, TreeParent::Deleted{}, false},
      {"unknown ancestor off the chain", TreeID(9, 9), TreeParent(C), false},
      {"unknown ancestor named directly", TreeID(9, 9), TreeParent(TreeID(9, 9)), true},
  };
  for (const Case& k : cases) EXPECT_EQ(c.is_ancestor_of(k.ancestor, k.parent), k.expected) << k.name;
}

TEST(TreeMoveCache, DeletedAreaFollowsTheChainOfParents) {
  TreeMoveCache c;
  build_chain(c);
  EXPECT_FALSE(c.is_parent_deleted(TreeParent(C)));
  EXPECT_TRUE(c.apply(rec(del(A), 1, 3, 2)));
  EXPECT_TRUE(c.is_parent_deleted(TreeParent(C)));  // C hangs under B under A
  EXPECT_TRUE(c.is_parent_deleted(TreeParent::Deleted{}));
  EXPECT_FALSE(c.is_parent_deleted(TreeParent::Root{}));
  // A chain that ends at a node that does not exist is not deleted.
  EXPECT_FALSE(c.is_parent_deleted(TreeParent(TreeID(7, 7))));
  EXPECT_EQ(c.parent_of(A).position, std::nullopt);
  EXPECT_EQ(c.last_effective_move(TreeID::delete_root()), nullptr);
}

TEST(TreeMoveCache, RetreatTakesOpsBackOutOfTheVersion) {
  TreeMoveCache c;
  build_chain(c);
  EXPECT_EQ(c.current_vv(), (VersionVector{{1, 2}, {2, 1}}));
  TreeMoveRecord c_create = rec(create(C, B), 2, 2, 0);
  c.retreat(c_create);
  EXPECT_FALSE(c.current_vv().get(2).has_value());
  EXPECT_EQ(c.parent_of(C).parent, TreeParent(TreeParent::Unexist{}));
  EXPECT_TRUE(c.nodes().contains(C));  // the node keeps its empty set
  c.retreat(rec(create(B, A), 1, 1, 1));
  EXPECT_EQ(c.current_vv().end_of(1), 1);
}

TEST(TreeMoveCache, RecordsFromATreeState) {
  TreeState state(ContainerIdx(), 1);
  // Node (7, 7) created by peer 7 at counter 7, last moved by peer 4 at
  // counter 3; one child of it; one node in the deleted area.
  const TreeID n(7, 7), kid(8, 0), gone(9, 0);
  ASSERT_TRUE(state.mov(n, TreeParent::Root{}, IdFull(4, 20, 3), pos(0x80), true));
  ASSERT_TRUE(state.mov(kid, TreeParent(n), IdFull(8, 21, 0), pos(0x40), true));
  ASSERT_TRUE(state.mov(gone, TreeParent::Deleted{}, IdFull(9, 22, 0), std::nullopt, true));
  std::vector<TreeNodeRecord> nodes = state.descendants_bfs(TreeParent::Root{});
  std::vector<TreeNodeRecord> deleted = state.descendants_bfs(TreeParent::Deleted{});
  nodes.insert(nodes.end(), deleted.begin(), deleted.end());

  TreeMoveCache c;
  c.init_from_nodes(node_records_to_moves(nodes));
  EXPECT_GE(c.current_vv().end_of(7), 8);
  EXPECT_GE(c.current_vv().end_of(4), 4);
  EXPECT_EQ(c.parent_of(n).last_move, IdFull(4, 20, 3));
  EXPECT_EQ(c.parent_of(kid).parent, TreeParent(n));
  EXPECT_EQ(c.parent_of(kid).position, pos(0x40));
  EXPECT_EQ(c.parent_of(gone).parent, TreeParent(TreeParent::Deleted{}));
  EXPECT_TRUE(c.is_parent_deleted(TreeParent(gone)));
}

TEST(ParentChildrenCache, FilesChildrenByTheirLastEffectiveMove) {
  TreeMoveCache c;
  // Under the root, in an order unlike TreeID order: D, B, C.
  ASSERT_TRUE(c.apply(rec(create(D, std::nullopt, 0x30), 2, 0, 1)));
  ASSERT_TRUE(c.apply(rec(create(B, std::nullopt, 0x20), 1, 1, 1)));
  ASSERT_TRUE(c.apply(rec(create(C, std::nullopt, 0x10), 2, 2, 0)));
  ParentChildrenCache pc = ParentChildrenCache::from_cache(c);
  std::vector<NodeChild> kids = pc.children_of(TreeParent::Root{}, c);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].id, B);  // peer first, then counter
  EXPECT_EQ(kids[1].id, C);
  EXPECT_EQ(kids[2].id, D);
  EXPECT_EQ(kids[1].position, pos(0x10));
  EXPECT_EQ(kids[1].last_move, IdFull(2, 2, 0));
  EXPECT_TRUE(pc.children_of(TreeParent(B), c).empty());

  // From Unexist nothing is removed; to Unexist the node is filed there.
  ASSERT_TRUE(c.apply(rec(create(A, B), 1, 3, 0)));
  pc.record_change(A, TreeParent::Unexist{}, TreeParent(B));
  ASSERT_EQ(pc.children_of(TreeParent(B), c).size(), 1u);
  c.retreat(rec(create(A, B), 1, 3, 0));
  pc.record_change(A, TreeParent(B), TreeParent::Unexist{});
  EXPECT_TRUE(pc.children_of(TreeParent(B), c).empty());
}

// The places a plain replay of ops in order gives: each op takes effect
// unless its target is its new parent or one of the parent's ancestors.
std::map<TreeID, TreeParentRef> replay(const std::vector<TreeMoveRecord>& ops) {
  std::map<TreeID, TreeParentRef> parent;
  for (const TreeMoveRecord& r : ops) {
    TreeID target = r.op->target();
    TreeParentRef p = tree_op_parent_ref(*r.op);
    bool cycle = false;
    for (TreeParentRef at = p; const TreeID* n = at.node();) {
      if (*n == target) {
        cycle = true;
        break;
      }
      auto it = parent.find(*n);
      if (it == parent.end()) break;
      at = it->second;
    }
    if (!cycle) parent[target] = p;
  }
  return parent;
}

TEST(TreeMoveCache, MatchesAPlainReplayWhenOpsAreTakenBackAndReplayed) {
  std::mt19937 rng(7);
  const std::vector<TreeID> ids = {TreeID(1, 0), TreeID(1, 1), TreeID(2, 0), TreeID(2, 1), TreeID(3, 0), TreeID(3, 1)};
  for (int round = 0; round < 50; ++round) {
    std::vector<TreeMoveRecord> ops;
    for (Lamport l = 0; l < 40; ++l) {
      TreeID target = ids[rng() % ids.size()];
      std::shared_ptr<const TreeOp> op;
      switch (rng() % 4) {
        case 0: op = del(target); break;
        case 1: op = move(target, std::nullopt); break;
        default: op = move(target, ids[rng() % ids.size()]); break;
      }
      ops.push_back(rec(op, 1 + rng() % 3, l, static_cast<Counter>(l)));
    }
    TreeMoveCache c;
    for (const TreeMoveRecord& r : ops) c.apply(r);
    // Take back a random top part, then replay it.
    std::size_t keep = rng() % ops.size();
    for (std::size_t i = ops.size(); i-- > keep;) c.retreat(ops[i]);
    auto expect = [&](std::size_t n) {
      std::map<TreeID, TreeParentRef> want = replay({ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(n)});
      for (const TreeID& id : ids) {
        auto it = want.find(id);
        TreeParentRef expected = it == want.end() ? TreeParentRef(TreeParent::Unexist{}) : it->second;
        ASSERT_EQ(c.parent_of(id).parent, expected) << "round " << round << " after " << n << " ops";
      }
    };
    expect(keep);
    for (std::size_t i = keep; i < ops.size(); ++i) c.apply(ops[i]);
    expect(ops.size());
  }
}

TEST(TreeMoveCache, TheHistoryCacheStartsATreeFromItsShallowRootState) {
  SharedArena arena;
  ChangeStore store(arena, make_merge_interval());
  ContainerHistoryCache history(store);
  ContainerIdx tree = arena.register_container(ContainerID::new_root("t", ContainerType::Tree));
  // At the shallow root: S at the root (last moved by peer 6 at counter 2,
  // Lamport 10), K under S, G in the deleted area.
  const TreeID S(5, 0), K(5, 1), G(5, 2);
  auto shallow = std::make_shared<ShallowRootState>(arena, StateConfig{});
  ContainerWrapper& w = **shallow->store.get_or_create_mut(tree, StateContext{arena});
  TreeState* state = (*w.get_state_mut(tree))->as<TreeState>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(state->mov(S, TreeParent::Root{}, IdFull(6, 10, 2), pos(0x80), true));
  ASSERT_TRUE(state->mov(K, TreeParent(S), IdFull(5, 11, 1), pos(0x40), true));
  ASSERT_TRUE(state->mov(G, TreeParent::Deleted{}, IdFull(5, 12, 2), std::nullopt, true));
  history.set_shallow_root_state(shallow);
  ASSERT_TRUE(history.ensure_trees());

  history.with_tree_group(tree, [&](TreeOpGroup* group) {
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->ops.size(), 3u);
    auto s = group->ops.find({10, 6});
    ASSERT_NE(s, group->ops.end());
    EXPECT_EQ(s->second.second, 2);
    EXPECT_EQ(s->second.first->target(), S);
    std::lock_guard lock(group->move_cache_mu);
    const TreeMoveCache& c = group->move_cache;
    EXPECT_EQ(c.parent_of(K).parent, TreeParent(S));
    EXPECT_EQ(c.parent_of(K).last_move, IdFull(5, 11, 1));
    EXPECT_TRUE(c.is_parent_deleted(TreeParent(G)));
    EXPECT_GE(c.current_vv().end_of(6), 3);
    EXPECT_GE(c.current_vv().end_of(5), 3);
  });
}

}  // namespace
}  // namespace quib
