// The common-ancestor search and the causal iteration, on hand-built and on
// random histories checked against brute force.
#include "engine/oplog/dag.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/oplog/oplog.h"
#include "tests/engine/oplog/oplog_fixtures.h"

namespace quib {
namespace {

using testing::FakeStore;
using testing::make_change;
using testing::make_node;
using testing::RandomHistory;

// A graph held as a plain map of nodes, for the algorithms alone.
struct MapDag {
  std::map<ID, DagNodePtr> nodes;
  Frontiers root_deps;
  ImVersionVector root_vv;

  void add(DagNodePtr n) { nodes[n->first_id()] = std::move(n); }
  DagNodePtr get_node(ID id) {
    auto it = nodes.upper_bound(id);
    if (it == nodes.begin()) return nullptr;
    --it;
    return it->second->contains(id) ? it->second : nullptr;
  }
  const Frontiers& shallow_root_deps() const { return root_deps; }
  const ImVersionVector& shallow_root_vv() const { return root_vv; }
};

std::set<ID> id_set(const Frontiers& f) {
  std::vector<ID> ids = ids_of(f);
  return {ids.begin(), ids.end()};
}

TEST(FindCommonAncestor, Shapes) {
  // X = (1, 0..10); two branches (2, 0..3) and (3, 0..3) fork from (1, 9);
  // (4, 0) merges them; (5, 0..2) is unrelated.
  MapDag g;
  g.add(make_node(1, 0, 10, 0, {}));
  g.add(make_node(2, 0, 3, 10, Frontiers(ID(1, 9))));
  g.add(make_node(3, 0, 3, 10, Frontiers(ID(1, 9))));
  g.add(make_node(4, 0, 1, 13, Frontiers::from_ids({ID(2, 2), ID(3, 2)})));
  g.add(make_node(5, 0, 2, 0, {}));
  struct Case {
    const char* name;
    Frontiers a, b;
    Frontiers ancestor;
    AncestorMode mode;
  };
  const Case cases[] = {
      {"one node, forward", Frontiers(ID(1, 5)), Frontiers(ID(1, 9)), Frontiers(ID(1, 5)), AncestorMode::Linear},
      {"one node, backward", Frontiers(ID(1, 9)), Frontiers(ID(1, 5)), Frontiers(ID(1, 5)), AncestorMode::Checkout},
      {"empty to a chain", Frontiers(), Frontiers(ID(2, 2)), Frontiers(), AncestorMode::Linear},
      {"empty to a merge", Frontiers(), Frontiers(ID(4, 0)), Frontiers(), AncestorMode::ImportGreaterUpdates},
      {"empty to two ids", Frontiers(), Frontiers::from_ids({ID(2, 0), ID(5, 1)}), Frontiers(),
       AncestorMode::ImportGreaterUpdates},
      {"to empty", Frontiers(ID(1, 3)), Frontiers(), Frontiers(), AncestorMode::Checkout},
      {"two branches", Frontiers(ID(2, 2)), Frontiers(ID(3, 1)), Frontiers(ID(1, 9)), AncestorMode::Checkout},
      {"no common op", Frontiers(ID(2, 2)), Frontiers(ID(5, 1)), Frontiers(), AncestorMode::Checkout},
      // The merge's other branch walks down past (2, 1) before the sides
      // meet: they meet where the branches fork.
      {"branch and merge", Frontiers(ID(2, 1)), Frontiers(ID(4, 0)), Frontiers(ID(1, 9)), AncestorMode::Checkout},
      // The walk meets below the branch both hold: where the branches fork.
      {"both branches and one", Frontiers::from_ids({ID(2, 2), ID(3, 2)}), Frontiers(ID(2, 2)), Frontiers(ID(1, 9)),
       AncestorMode::Checkout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ancestor, mode] = find_common_ancestor(g, c.a, c.b);
    EXPECT_EQ(ancestor, c.ancestor) << fmt::format("{}", ancestor);
    EXPECT_EQ(mode, c.mode);
  }
}

// Crossing merges: the search walks both histories back by Lamport time and
// stops where everything left is one point reached from both sides, or at the
// start of history; that point can lie below the greatest common ancestor.
TEST(FindCommonAncestor, CrossingMerges) {
  // (1, 0..2) forks into (2, 0) and (3, 0); (4, 0) and (5, 0) both merge
  // them; (6, 0) is a root of its own; (7, 0..3) follows (4, 0), and (8, 0)
  // merges (7, 2) with (5, 0).
  MapDag g;
  g.add(make_node(1, 0, 2, 0, {}));
  g.add(make_node(2, 0, 1, 2, Frontiers(ID(1, 1))));
  g.add(make_node(3, 0, 1, 2, Frontiers(ID(1, 1))));
  g.add(make_node(4, 0, 1, 3, Frontiers::from_ids({ID(2, 0), ID(3, 0)})));
  g.add(make_node(5, 0, 1, 3, Frontiers::from_ids({ID(2, 0), ID(3, 0)})));
  g.add(make_node(6, 0, 1, 0, {}));
  g.add(make_node(7, 0, 3, 4, Frontiers(ID(4, 0))));
  g.add(make_node(8, 0, 1, 7, Frontiers::from_ids({ID(7, 2), ID(5, 0)})));
  struct Case {
    const char* name;
    Frontiers a, b;
    Frontiers ancestor;
  };
  const Frontiers both_forks = Frontiers::from_ids({ID(2, 0), ID(3, 0)});
  const Case cases[] = {
      {"two merges of the same heads", Frontiers(ID(4, 0)), Frontiers(ID(5, 0)), both_forks},
      {"merges swapped", Frontiers(ID(5, 0)), Frontiers(ID(4, 0)), both_forks},
      {"heads and one of them", both_forks, Frontiers(ID(2, 0)), Frontiers(ID(1, 1))},
      {"merge and one of its heads", Frontiers(ID(4, 0)), Frontiers(ID(2, 0)), Frontiers(ID(1, 1))},
      {"merge and its heads", Frontiers(ID(4, 0)), both_forks, both_forks},
      {"run after a merge and the other merge", Frontiers(ID(7, 1)), Frontiers(ID(5, 0)), both_forks},
      // The other dependency of (8, 0) is still open when the sides meet in
      // the run, so the walk goes on to the forks.
      {"merge of a run and the run", Frontiers(ID(8, 0)), Frontiers(ID(7, 1)), both_forks},
      {"merge of a run and the other merge", Frontiers(ID(8, 0)), Frontiers(ID(5, 0)), both_forks},
      // A root reached on one side before the sides merge ends the walk.
      {"a lone root and a head", Frontiers::from_ids({ID(2, 0), ID(6, 0)}), Frontiers(ID(3, 0)), Frontiers()},
      {"a root and the root with a head", Frontiers(ID(6, 0)), Frontiers::from_ids({ID(6, 0), ID(2, 0)}),
       Frontiers()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ancestor, mode] = find_common_ancestor(g, c.a, c.b);
    EXPECT_EQ(id_set(ancestor), id_set(c.ancestor)) << fmt::format("{}", ancestor);
    EXPECT_EQ(mode, AncestorMode::Checkout);
  }
}

TEST(AncestorSearchEntries, SortedGreatestFirst) {
  MapDag g;
  g.add(make_node(1, 0, 4, 0, {}));
  g.add(make_node(2, 0, 3, 1, Frontiers(ID(1, 0))));
  g.add(make_node(3, 0, 1, 3, Frontiers(ID(1, 2))));
  // Last Lamport times: (1, 3) -> 3, (2, 2) -> 3, (3, 0) -> 3; ties go to the
  // greater peer.
  auto entries = ancestor_search_entries(g, Frontiers::from_ids({ID(1, 3), ID(2, 2), ID(3, 0)}));
  ASSERT_TRUE(entries.has_value());
  std::vector<ID> order;
  for (const AncestorSearchEntry& e : *entries) order.push_back(e.last_id());
  EXPECT_EQ(order, (std::vector<ID>{ID(3, 0), ID(2, 2), ID(1, 3)}));
  EXPECT_EQ((*entries)[1].len, 3u);
  EXPECT_EQ((*entries)[1].deps, Frontiers(ID(1, 0)));
  // Above 20 entries the list is merge-sorted the same way.
  MapDag wide;
  std::vector<ID> ids;
  for (PeerID p = 1; p <= 30; ++p) {
    wide.add(make_node(p, 0, 1, static_cast<Lamport>(p % 7), {}));
    ids.emplace_back(p, 0);
  }
  auto many = ancestor_search_entries(wide, Frontiers::from_ids(ids));
  ASSERT_TRUE(many.has_value());
  EXPECT_TRUE(std::is_sorted(many->begin(), many->end(), [](const auto& x, const auto& y) {
    return ancestor_entry_rank(x, y) > 0;
  }));
  EXPECT_FALSE(ancestor_search_entries(g, Frontiers(ID(9, 0))).has_value());
}

TEST(FindCommonAncestor, SamePeerAcrossNodes) {
  MapDag g;
  g.add(make_node(1, 0, 5, 0, {}, true));
  g.add(make_node(1, 5, 5, 5, Frontiers(ID(1, 4))));
  EXPECT_EQ(find_common_ancestor(g, Frontiers(ID(1, 7)), Frontiers(ID(1, 2))),
            std::pair(Frontiers(ID(1, 2)), AncestorMode::Checkout));
  EXPECT_EQ(find_common_ancestor(g, Frontiers(ID(1, 2)), Frontiers(ID(1, 7))),
            std::pair(Frontiers(ID(1, 2)), AncestorMode::Linear));
}

// Dependencies that are not shrunk (one's history holds the other's op):
// every peer ends at the largest counter any of them reaches, whatever order
// the deps are iterated in.
TEST(EnsureVvFor, RaisesToTheLargestOverUnshrunkDeps) {
  for (PeerID a = 1; a <= 12; ++a) {
    PeerID b = 100 + a * 7;
    MapDag g;
    g.add(make_node(a, 0, 4, 0, {}));
    g.add(make_node(a, 4, 6, 4, Frontiers(ID(a, 3))));
    g.add(make_node(b, 0, 3, 10, Frontiers(ID(a, 9))));
    g.add(make_node(500, 0, 1, 13, Frontiers::from_ids({ID(b, 2), ID(a, 3)})));
    EXPECT_EQ(ensure_vv_for(g, g.get_node(ID(500, 0))), ImVersionVector::from_vv(VersionVector{{a, 10}, {b, 3}}))
        << a;
  }
}

// Builds the op log of a random history, changes in causal (creation) order.
struct RandomOpLog {
  RandomHistory history;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(3);
  OpLog oplog{store};
  RandomOpLog(std::uint32_t seed, int peers, int changes) : history(seed, peers, changes) {
    for (const Change& c : history.changes()) EXPECT_TRUE(oplog.insert_new_change(c, false));
  }
};

// The search may stop below the greatest common ancestor (crossing merges,
// roots met first), never above it.
TEST(FindCommonAncestor, IsACommonAncestorOfRandomHistories) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    RandomOpLog r(seed, 2 + static_cast<int>(seed % 4), 25 + static_cast<int>(seed % 30));
    for (int trial = 0; trial < 8; ++trial) {
      auto sa = r.history.random_version();
      auto sb = r.history.random_version();
      Frontiers a = r.history.frontiers_of(sa);
      Frontiers b = r.history.frontiers_of(sb);
      auto [ancestor, mode] = r.oplog.dag().find_common_ancestor(a, b);
      Frontiers greatest = r.history.frontiers_of(sa & sb);
      std::optional<VersionVector> found = r.oplog.dag().frontiers_to_vv(ancestor);
      ASSERT_TRUE(found.has_value());
      VersionVector meet = r.history.vv_of(sa & sb);
      auto at_most = [](const VersionVector& x, const VersionVector& y) {
        auto o = x.partial_cmp(y);
        return o == std::partial_ordering::less || o == std::partial_ordering::equivalent;
      };
      ASSERT_TRUE(at_most(*found, meet))
          << fmt::format("seed {} a {} b {} got {} greatest {}", seed, a, b, ancestor, greatest);
    }
  }
}

// Every op between the common ancestor and the merged version is yielded once,
// after everything it depends on.
TEST(DagCausalIter, YieldsEveryOpOnceAfterItsDependencies) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    RandomOpLog r(seed, 2 + static_cast<int>(seed % 3), 30);
    const RandomHistory& h = r.history;
    for (int trial = 0; trial < 5; ++trial) {
      auto sa = r.history.random_version();
      auto sb = r.history.random_version();
      auto started = r.oplog.iter_causal_from_common_ancestor(h.vv_of(sa), h.frontiers_of(sa), h.vv_of(sb),
                                                              h.frontiers_of(sb));
      ASSERT_TRUE(started.has_value());
      CausalWalk& walk = *started;
      RandomHistory::OpSet seen = h.history(walk.ancestor);
      RandomHistory::OpSet yielded;
      auto item = walk.first;
      while (item) {
        for (Counter k = item->slice_from; k < item->slice_end; ++k) {
          ID id(item->node->peer, item->node->cnt + k);
          std::size_t i = h.index(id);
          ASSERT_FALSE(seen.test(i)) << fmt::format("seed {}: {} twice", seed, id);
          ASSERT_EQ((h.ops()[i].ancestors & ~seen).none(), true)
              << fmt::format("seed {}: {} before its dependencies", seed, id);
          seen.set(i);
          yielded.set(i);
        }
        item = walk.iter.next();
      }
      EXPECT_EQ(seen, sa | sb) << "seed " << seed;
      EXPECT_EQ(walk.merged_vv, h.vv_of(sa | sb));
    }
  }
}

TEST(DagCausalIter, SlicesAtTheTargetEdgesAndPrefersTheSamePeer) {
  MapDag g;
  g.add(make_node(1, 0, 10, 0, {}));
  g.add(make_node(9, 0, 1, 3, Frontiers(ID(1, 2))));
  g.add(make_node(2, 0, 1, 3, Frontiers(ID(1, 2))));
  g.add(make_node(1, 10, 2, 10, Frontiers(ID(1, 9))));
  // The target starts inside A's first node and ends inside its second.
  std::unordered_map<PeerID, CounterSpan> target{{1, CounterSpan(1, 11)}, {2, CounterSpan(0, 1)}, {9, CounterSpan(0, 1)}};
  DagCausalIter<MapDag> it(g, Frontiers(ID(1, 0)), target);
  std::vector<std::tuple<PeerID, Counter, Counter, Counter>> got;
  while (auto item = it.next()) got.emplace_back(item->node->peer, item->node->cnt, item->slice_from, item->slice_end);
  // After A's first node, A's next node comes before peers 2 and 9.
  using T = std::tuple<PeerID, Counter, Counter, Counter>;
  EXPECT_EQ(got, (std::vector<T>{T(1, 0, 1, 10), T(1, 10, 0, 1), T(2, 0, 0, 1), T(9, 0, 0, 1)}));
  EXPECT_EQ(it.current_frontiers(), Frontiers(ID(9, 0)));
}

TEST(IterCausalFromCommonAncestor, ModeOfTheMove) {
  auto store = std::make_shared<FakeStore>();
  OpLog oplog(store);
  ASSERT_TRUE(oplog.insert_new_change(make_change(1, 0, 3, 0, {}), false));
  ASSERT_TRUE(oplog.insert_new_change(make_change(2, 0, 1, 3, Frontiers(ID(1, 2))), false));
  ASSERT_TRUE(oplog.insert_new_change(make_change(3, 0, 1, 3, Frontiers(ID(1, 2))), false));
  struct Case {
    Frontiers from, to;
    AncestorMode mode;
  };
  const Case cases[] = {
      {Frontiers(ID(1, 0)), Frontiers(ID(1, 2)), AncestorMode::Linear},
      {Frontiers(ID(2, 0)), Frontiers::from_ids({ID(2, 0), ID(3, 0)}), AncestorMode::Import},
      {Frontiers(ID(2, 0)), Frontiers(ID(3, 0)), AncestorMode::Checkout},
      {Frontiers(), Frontiers::from_ids({ID(2, 0), ID(3, 0)}), AncestorMode::ImportGreaterUpdates},
      {Frontiers(ID(2, 0)), Frontiers(), AncestorMode::Checkout},
  };
  for (const Case& c : cases) {
    auto from_vv = *oplog.dag().frontiers_to_vv(c.from);
    auto to_vv = *oplog.dag().frontiers_to_vv(c.to);
    auto walk = oplog.iter_causal_from_common_ancestor(from_vv, c.from, to_vv, c.to);
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->mode, c.mode) << fmt::format("{} -> {}", c.from, c.to);
  }
}

}  // namespace
}  // namespace quib
