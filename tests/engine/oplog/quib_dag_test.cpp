/*
 * Exercises QuibDag, a graph of change nodes, against a fake store. LiveDag feeds it one change at
 * a time, while StoredDag fills a store first and lets the graph parse nodes on demand. The tests
 * check where nodes are joined, cut or started, which blocks a lookup requests, and how versions,
 * lamports and ancestor walks come out of the nodes. An ID names an op itself, while a version
 * vector holds the counter after the last op, so op (1, 4) matches entry {1, 5}.
 */
#include "engine/oplog/quib_dag.h"

#include <gtest/gtest.h>

#include "tests/engine/oplog/oplog_fixtures.h"

namespace quib {
namespace {

using testing::FakeStore;
using testing::make_change;

// Lamports and dependencies are left out, so a wrong lamport does not show in a shape comparison
// and has to be checked through get_lamport or the node itself.
struct NodeShape {
  PeerID peer;
  Counter cnt;
  std::size_t len;
  bool has_successor;
  friend bool operator==(const NodeShape&, const NodeShape&) = default;
};

// Expected lists are ordered by peer, then counter, not by arrival: a later change of peer 1 is
// still listed ahead of peer 2.
std::vector<NodeShape> shapes(const QuibDag& dag) {
  std::vector<NodeShape> out;
  for (const DagNodePtr& n : dag.parsed_nodes()) out.push_back({n->peer, n->cnt, n->len, n->has_successor});
  return out;
}

// A graph fed change by change, the way the op log feeds it.
struct LiveDag {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  QuibDag dag{store};
  void add(PeerID peer, Counter counter, std::uint32_t len, Frontiers deps) {
    // The lamport is derived from the dependencies, so these must already be in the graph when add
    // is called.
    Change c = make_change(peer, counter, len, dag.next_lamport_for_deps(deps), deps);
    // The graph must see the change before the next line moves it into the store.
    dag.handle_new_change(c, false);
    ASSERT_TRUE(store->insert_change(std::move(c), true, false));
  }
};

// A graph opened from a store image: nothing parsed yet.
struct StoredDag {
  std::shared_ptr<FakeStore> store;
  std::unique_ptr<QuibDag> dag;
  explicit StoredDag(const std::vector<Change>& changes, std::size_t per_block = 1,
                     std::optional<VersionVector> start_vv = std::nullopt, Frontiers start_frontiers = {}) {
    store = std::make_shared<FakeStore>(per_block);
    VersionVector vv;
    Frontiers frontiers;
    for (const Change& c : changes) {
      // ctr_end is exclusive, so a change with ops 0 to 9 records 10 for its peer.
      vv.set_max(c.id.peer, c.ctr_end());
      update_on_new_change(frontiers, c.id_last(), c.deps);
      EXPECT_TRUE(store->insert_change(c, true, false));
    }
    // The image has to be in place before loading, because the load call below gets empty bytes
    // and the versions come from here.
    store->image = StoreImageVersions{vv, frontiers, std::move(start_vv), std::move(start_frontiers)};
    dag = std::make_unique<QuibDag>(store);
    EXPECT_TRUE(dag->load_from_change_store(SharedBytes()));
  }
};

TEST(QuibDagNewChange, NodeShapes) {
  struct Case {
    const char* name;
    std::function<void(LiveDag&)> build;
    std::vector<NodeShape> want;
  };
  const Case cases[] = {
      {"own continuation extends the node",
       [](LiveDag& d) {
         d.add(1, 0, 3, {});
         d.add(1, 3, 2, Frontiers(ID(1, 2)));
       },
       {{1, 0, 5, false}}},
      {"a dependency inside a node cuts it after the op",
       [](LiveDag& d) {
         d.add(1, 0, 10, {});
         // Op 4 is the fifth op, so the node 0..10 becomes 0..5 and 5..10. On this path the left
         // half is expected to stay unmarked.
         d.add(2, 0, 1, Frontiers(ID(1, 4)));
       },
       {{1, 0, 5, false}, {1, 5, 5, false}, {2, 0, 1, false}}},
      {"a dependency on a last op marks it; its peer then starts a node",
       [](LiveDag& d) {
         d.add(1, 0, 10, {});
         d.add(2, 0, 1, Frontiers(ID(1, 9)));
         // Counter and dependency would both allow extending 0..10, but peer 2 already depends on
         // op 9. Extending would bury that op inside a node.
         d.add(1, 10, 1, Frontiers(ID(1, 9)));
       },
       {{1, 0, 10, true}, {1, 10, 1, false}, {2, 0, 1, false}}},
      {"a merge of two peers starts a node",
       [](LiveDag& d) {
         d.add(1, 0, 2, {});
         d.add(2, 0, 2, {});
         // Peer 2's node is marked because another peer now depends on its last op. Peer 1's own
         // node stays unmarked, since its successor is the same peer.
         d.add(1, 2, 1, Frontiers::from_ids({ID(1, 1), ID(2, 1)}));
       },
       {{1, 0, 2, false}, {1, 2, 1, false}, {2, 0, 2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveDag d;
    c.build(d);
    EXPECT_EQ(shapes(d.dag), c.want);
  }
}

TEST(QuibDagNewChange, LamportThatDoesNotContinueStartsANode) {
  LiveDag d;
  d.add(1, 0, 3, {});
  // Counter 3 follows on, but lamport 3 would be needed to extend the node. An op's lamport is
  // counted from its node's start, so 40 needs a node of its own.
  Change odd = make_change(1, 3, 1, 40, Frontiers(ID(1, 2)));
  d.dag.handle_new_change(odd, false);
  EXPECT_EQ(shapes(d.dag), (std::vector<NodeShape>{{1, 0, 3, false}, {1, 3, 1, false}}));
  EXPECT_EQ(d.dag.get_lamport(ID(1, 3)), 40u);
}

TEST(QuibDagLazy, DeferredCutPointIsAppliedWhenTheBlockIsParsed) {
  // Peer 2 depends on the middle of peer 1's only block, which gives the cut point (1, 4). Its
  // lamport 5 is one more than that op's.
  StoredDag s({make_change(1, 0, 10, 0, {}), make_change(2, 0, 1, 5, Frontiers(ID(1, 4)))});
  QuibDag& dag = *s.dag;
  EXPECT_EQ(dag.parsed_node_count(), 0u);
  ASSERT_TRUE(dag.get_node(ID(2, 0)));
  // Peer 1 has no node to cut yet, so the cut point is kept until its block is parsed.
  EXPECT_EQ(dag.deferred_cut_points(), std::vector<ID>{ID(1, 4)});
  EXPECT_EQ(dag.unparsed_vv(), (VersionVector{{1, 10}}));
  ASSERT_TRUE(dag.get_node(ID(1, 7)));
  // The deferred cut gives the same 0..5 and 5..10 split as a live one, but here the left half is
  // marked as having a successor.
  EXPECT_EQ(shapes(dag), (std::vector<NodeShape>{{1, 0, 5, true}, {1, 5, 5, false}, {2, 0, 1, false}}));
  EXPECT_TRUE(dag.deferred_cut_points().empty());
  EXPECT_TRUE(dag.unparsed_vv().empty());
}

TEST(QuibDagLazy, LoadingKeepsOnlyTheUnparsedPart) {
  // Two changes fit in a block, so peer 1 has eight unparsed ops, 0 to 7.
  StoredDag s({make_change(1, 0, 4, 0, {}), make_change(1, 4, 4, 4, Frontiers(ID(1, 3)))}, 2);
  QuibDag& dag = *s.dag;
  // This node claims twelve ops where only eight are unparsed. The last four must be dropped,
  // leaving length 8, and the shortened node is marked as having a successor.
  DagNodeList later{testing::make_node(1, 0, 12, 0, {})};
  dag.load_nodes_of_peer(later, 1);
  EXPECT_EQ(shapes(dag), (std::vector<NodeShape>{{1, 0, 8, true}}));
}

TEST(QuibDagLazy, ThousandStoredBlocksParseNothingUntilAskedThenOnlyOnePeerDownToTheId) {
  std::vector<Change> changes;
  Lamport lp = 0;
  // Change i holds ops 2i and 2i + 1 and depends on the op before it, 2i - 1. Change 500 therefore
  // starts at counter 1000.
  for (int i = 0; i < 600; ++i) changes.push_back(make_change(1, i * 2, 2, lp + 2 * i, i ? Frontiers(ID(1, i * 2 - 1)) : Frontiers()));
  for (int i = 0; i < 400; ++i) changes.push_back(make_change(2, i, 1, static_cast<Lamport>(i), i ? Frontiers(ID(2, i - 1)) : Frontiers()));
  StoredDag s(changes, 1);
  ASSERT_EQ(s.store->block_count(1) + s.store->block_count(2), 1000u);
  EXPECT_EQ(s.dag->parsed_node_count(), 0u);
  EXPECT_TRUE(s.store->block_requests.empty());

  DagNodePtr node = s.dag->get_node(ID(1, 1001));  // in block 500 of 600
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->contains(ID(1, 1001)));
  // Parsing runs from the newest block down to the wanted one: blocks 599 to 500 make 100
  // requests.
  EXPECT_EQ(s.store->block_requests[1], 100);
  EXPECT_EQ(s.store->block_requests.count(2), 0u);
  // Block 500 starts at counter 1000, so everything below that is still unparsed.
  EXPECT_EQ(s.dag->unparsed_vv().end_of(1), 1000);
  EXPECT_EQ(s.dag->unparsed_vv().end_of(2), 400);
}

TEST(QuibDagPendingTxn, CoversTheOpenTransactionOnly) {
  LiveDag d;
  d.add(1, 0, 2, {});
  // The first call covers ops 2 to 4 and the second adds op 5, giving one pending node of length 4
  // and a version end of 6.
  d.dag.extend_pending_txn_node(Frontiers(ID(1, 1)), 1, 2, 2, 3);
  d.dag.extend_pending_txn_node(Frontiers(ID(1, 4)), 1, 5, 5, 1);
  EXPECT_EQ(d.dag.vv(), (VersionVector{{1, 6}}));
  EXPECT_EQ(d.dag.frontiers(), Frontiers(ID(1, 5)));
  EXPECT_EQ(d.dag.get_node(ID(1, 4)), d.dag.pending_txn_node());
  EXPECT_EQ(d.dag.pending_txn_node()->len, 4u);
  EXPECT_EQ(d.dag.get_node(ID(1, 6)), nullptr);
  EXPECT_EQ(d.dag.get_node(ID(1, 60)), nullptr);
  EXPECT_TRUE(d.dag.has_changes_of(1));

  // The finished change covers the same ops 2 to 5 as the pending node. Passing true hands them
  // over: the pending node goes away and the ops join the node 0..2, making 0..6.
  Change c = make_change(1, 2, 4, 2, Frontiers(ID(1, 1)));
  d.dag.handle_new_change(c, true);
  EXPECT_EQ(d.dag.pending_txn_node(), nullptr);
  EXPECT_EQ(shapes(d.dag), (std::vector<NodeShape>{{1, 0, 6, false}}));
}

TEST(QuibDagDeath, TransactionChangeWithoutPendingNode) {
  // The pattern is a regular expression, hence the escaped parentheses. The flag true requires a
  // pending node to take, and a fresh graph has none.
  EXPECT_DEATH(
      {
        LiveDag d;
        d.dag.handle_new_change(make_change(1, 0, 1, 0, {}), true);
      },
      "assertion failed: self.pending_txn_node.take\\(\\).is_some\\(\\)");
}

TEST(QuibDagVersions, VersionAndLamportQueries) {
  LiveDag d;
  d.add(1, 0, 2, {});                           // A 0..2  lamport 0..1
  d.add(1, 2, 3, Frontiers(ID(1, 1)));          // A 2..5  (extends)
  d.add(2, 0, 2, Frontiers(ID(1, 3)));          // B 0..2  lamport 4..5, cuts A after 3
  d.add(3, 0, 1, Frontiers::from_ids({ID(2, 1), ID(1, 4)}));  // C 0 lamport 6
  QuibDag& dag = d.dag;

  EXPECT_EQ(dag.ensure_vv_for(dag.get_node(ID(1, 0))), ImVersionVector());
  // ensure_vv_for gives the version before the node's first op. B starts on top of (1, 3), so it
  // holds four ops of A and none of B.
  EXPECT_EQ(dag.ensure_vv_for(dag.get_node(ID(2, 0))), ImVersionVector::from_vv(VersionVector{{1, 4}}));
  struct Case {
    Frontiers f;
    std::optional<VersionVector> vv;
  };
  // A frontier includes its own ops: (1, 2) gives an end of 3. For several heads the larger end
  // per peer wins, so (2, 0) with (1, 4) gives 5 for A, not the 4 that B saw. An unknown op gives
  // no version at all.
  const Case cases[] = {
      {Frontiers(), VersionVector()},
      {Frontiers(ID(1, 2)), VersionVector{{1, 3}}},
      {Frontiers(ID(2, 1)), VersionVector{{1, 4}, {2, 2}}},
      {Frontiers(ID(3, 0)), VersionVector{{1, 5}, {2, 2}, {3, 1}}},
      {Frontiers::from_ids({ID(2, 0), ID(1, 4)}), VersionVector{{1, 5}, {2, 1}}},
      {Frontiers(ID(3, 1)), std::nullopt},
      {Frontiers(ID(9, 0)), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dag.frontiers_to_vv(c.f), c.vv) << fmt::format("{}", c.f);

  // Unlike ensure_vv_for, this counts the op asked for, so B appears with an end of 1.
  EXPECT_EQ(dag.vv_including(ID(2, 0)), ImVersionVector::from_vv(VersionVector{{1, 4}, {2, 1}}));
  EXPECT_EQ(dag.get_lamport(ID(1, 4)), 4u);
  EXPECT_EQ(dag.get_lamport(ID(3, 0)), 6u);
  EXPECT_EQ(dag.get_lamport(ID(3, 1)), std::nullopt);
  EXPECT_EQ(dag.next_lamport_for_deps(Frontiers()), 0u);
  // Both ops have lamport 4, and the next lamport is the highest one plus one.
  EXPECT_EQ(dag.next_lamport_for_deps(Frontiers::from_ids({ID(1, 4), ID(2, 0)})), 5u);
  EXPECT_EQ(dag.try_next_lamport_for(Frontiers::from_ids({ID(1, 4), ID(2, 9)})), std::nullopt);
  EXPECT_FALSE(dag.has_changes_of(4));
  EXPECT_TRUE(dag.has_reachable_frontiers(Frontiers(ID(3, 0))));
  EXPECT_FALSE(dag.has_reachable_frontiers(Frontiers(ID(3, 1))));
  EXPECT_TRUE(dag.has_reachable_frontiers(Frontiers()));
}

TEST(QuibDagVersions, NextLamportCountsFromTheNodeStart) {
  LiveDag d;
  d.add(1, 0, 2, {});
  d.add(2, 0, 8, Frontiers(ID(1, 1)));
  // The dependencies have lamports 1 and 9, so the merge starts at 10 although its counter is only
  // 2.
  d.add(1, 2, 5, Frontiers::from_ids({ID(1, 1), ID(2, 7)}));  // A's node at 2, lamport 10
  ASSERT_EQ(d.dag.get_node(ID(1, 2))->lamport, 10u);
  // Op 4 lies two after the node start, so its lamport is 10 + 2 = 12 and the next is 13. Adding
  // the whole counter to 10 would be wrong.
  EXPECT_EQ(d.dag.next_lamport_for_deps(Frontiers(ID(1, 4))), 13u);
}

TEST(QuibDagVersions, VersionOfADeepChainNeedsNoRecursion) {
  LiveDag d;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    PeerID peer = 1 + static_cast<PeerID>(i % 2);
    Counter counter = i / 2;
    // Each change depends on the other peer's latest op, so no node can be extended and the chain
    // is n nodes deep. For i = 3, peer 2's op 1 depends on peer 1's op 1.
    Frontiers deps = i == 0 ? Frontiers() : Frontiers(ID(1 + static_cast<PeerID>((i - 1) % 2), (i - 1) / 2));
    Change c = make_change(peer, counter, 1, static_cast<Lamport>(i), deps);
    d.dag.handle_new_change(c, false);
  }
  EXPECT_EQ(d.dag.parsed_node_count(), static_cast<std::size_t>(n));
  EXPECT_EQ(d.dag.frontiers_to_vv(d.dag.frontiers()), (VersionVector{{1, n / 2}, {2, n / 2}}));
}

TEST(QuibDagShallow, RootQueries) {
  // History retained from A's op 5 on; A 0..5 is trimmed.
  StoredDag s({make_change(1, 5, 5, 5, Frontiers(ID(1, 4))), make_change(2, 0, 2, 10, Frontiers(ID(1, 9)))}, 1,
              VersionVector{{1, 5}}, Frontiers(ID(1, 5)));
  QuibDag& dag = *s.dag;
  // The root's dependency is itself trimmed, but is still reported as the edge of the retained
  // history.
  EXPECT_EQ(dag.shallow_root_deps(), Frontiers(ID(1, 4)));
  int requests = s.store->block_requests[1];
  EXPECT_EQ(dag.get_node(ID(1, 2)), nullptr);
  EXPECT_EQ(s.store->block_requests[1], requests) << "trimmed ops never touch the store";

  EXPECT_EQ(dag.ensure_vv_for(dag.get_node(ID(1, 5))), ImVersionVector::from_vv(VersionVector{{1, 5}}));
  // The trimmed op (1, 4) has no node, yet its version is known because it is exactly the state
  // just before the root.
  EXPECT_EQ(dag.frontiers_to_vv(Frontiers(ID(1, 4))), (VersionVector{{1, 5}}));
  struct Case {
    Frontiers f;
    bool before;
  };
  const Case cases[] = {
      {Frontiers(), true},
      {Frontiers(ID(1, 3)), true},
      {Frontiers(ID(1, 5)), false},
      {Frontiers::from_ids({ID(1, 5), ID(2, 0)}), true},
      {Frontiers(ID(2, 1)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(dag.is_before_shallow_root(c.f), c.before) << fmt::format("{}", c.f);
  // An empty frontier means the state before any op. A full graph can reach it, but here the
  // history leading there is trimmed.
  EXPECT_FALSE(dag.has_reachable_frontiers(Frontiers()));
  EXPECT_TRUE(dag.has_reachable_frontiers(Frontiers(ID(2, 1))));
}

TEST(QuibDagShallow, ImageWhoseRootHasNoNodeIsRejected) {
  auto store = std::make_shared<FakeStore>(1);
  // The only stored change starts at counter 5, while the image below puts the root at 6, where no
  // change starts.
  ASSERT_TRUE(store->insert_change(make_change(1, 5, 5, 5, Frontiers(ID(1, 4))), true, false));
  store->image = StoreImageVersions{VersionVector{{1, 10}}, Frontiers(ID(1, 9)), VersionVector{{1, 6}}, Frontiers(ID(1, 6))};
  QuibDag dag(store);
  auto loaded = dag.load_from_change_store(SharedBytes());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<QuibError::DecodeError>());
  // A failed load must not leave the image's version behind in the graph.
  EXPECT_TRUE(dag.vv().empty());

  // A start with two heads is refused as well. A second graph keeps the first failure out of this
  // check.
  store->image->start_frontiers = Frontiers::from_ids({ID(1, 6), ID(2, 0)});
  QuibDag other(store);
  EXPECT_FALSE(other.load_from_change_store(SharedBytes()));
}

TEST(QuibDagWalk, TravelAncestorsVisitsByLamportThenPeerOnce) {
  LiveDag d;
  d.add(1, 0, 1, {});                      // X lamport 0
  d.add(2, 0, 2, Frontiers(ID(1, 0)));     // lamport 1..2
  d.add(3, 0, 2, Frontiers(ID(1, 0)));     // lamport 1..2
  d.add(4, 0, 1, Frontiers::from_ids({ID(2, 1), ID(3, 1)}));
  std::vector<PeerID> order;
  d.dag.travel_ancestors(ID(4, 0), [&](const DagNode& n) {
    order.push_back(n.peer);
    // Returning false lets the walk go on.
    return false;
  });
  // Highest lamport comes first, and on a tie the larger peer, so 3 precedes 2. Peer 1 is reached
  // from both but visited once.
  EXPECT_EQ(order, (std::vector<PeerID>{4, 3, 2, 1}));
}

TEST(ShrinkFrontiers, Cases) {
  LiveDag d;
  d.add(1, 0, 6, {});                      // 1: 0..5 lamport 0..5
  d.add(2, 0, 3, Frontiers(ID(1, 5)));     // 2: 0..2 lamport 6..8
  d.add(3, 0, 1, {});                      // 3: 0 lamport 0
  struct Case {
    Frontiers in;
    std::expected<Frontiers, ID> out;
  };
  // An op is dropped when another one in the set already has it in its history: (1, 2) lies below
  // (2, 0) through (1, 5). With several ops an unknown one is returned as the error, while a
  // single op comes back unchanged even if unknown.
  const Case cases[] = {
      {Frontiers::from_ids({ID(1, 5), ID(2, 2)}), Frontiers(ID(2, 2))},
      {Frontiers::from_ids({ID(1, 5), ID(3, 0)}), Frontiers::from_ids({ID(1, 5), ID(3, 0)})},
      {Frontiers::from_ids({ID(1, 2), ID(2, 0), ID(3, 0)}), Frontiers::from_ids({ID(2, 0), ID(3, 0)})},
      {Frontiers::from_ids({ID(1, 5), ID(9, 0)}), std::unexpected(ID(9, 0))},
      {Frontiers(ID(9, 0)), Frontiers(ID(9, 0))},
  };
  for (const Case& c : cases) EXPECT_EQ(shrink_frontiers(c.in, d.dag), c.out) << fmt::format("{}", c.in);
}

}  // namespace
}  // namespace quib
