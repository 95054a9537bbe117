// Lists and movable lists edited by three peers at once: every delivery
// order gives the state that causal order gives, and a diff between any two
// versions moves one state to the other, in both directions, with a fresh
// calculator and with one retained across computations.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "tests/engine/diff_calc/seq_fixture.h"

namespace quib {
namespace {

QuibValue deliver_all(const Scenario& sc, const std::vector<std::size_t>& order) {
  Replica r(sc.arena);
  for (std::size_t k : order) {
    auto ok = r.deliver(sc.changes[k]);
    EXPECT_TRUE(ok) << ok.error().message();
  }
  EXPECT_EQ(r.oplog.pending_changes().size(), 0u);
  return r.value();
}

QuibValue list_of(std::vector<std::int64_t> xs) {
  std::vector<QuibValue> vs;
  for (std::int64_t x : xs) vs.push_back(QuibValue::from_i64(x));
  return QuibValue::from_map(QuibValueMap{{"l", QuibValue::from_list(std::move(vs))}});
}

// Peer 1 deletes at a position of its own version, which lacks peer 2's
// insert that the replica already holds: the delete must not land on the
// element peer 2 put in front.
TEST(SeqConvergence, AnOpConcurrentWithPartOfTheSourceUsesItsOwnPositions) {
  SharedArena arena;
  ContainerIdx l = arena.register_container(kList);
  auto v = [](int x) { return QuibValue::from_i64(x); };
  Change a = ChangeBuilder(1, 0, Frontiers()).op(insert_values(arena, 0, {v(1), v(2), v(3)}), l).done();
  Change b = ChangeBuilder(2, 0, Frontiers()).op(insert_values(arena, 0, {v(5)}), l).done();
  Change c = ChangeBuilder(1, 3, Frontiers(ID(1, 2))).op(delete_at(ID(1, 1), 1, 2), l).done();
  for (auto order : {std::vector<const Change*>{&a, &b, &c}, {&b, &a, &c}, {&a, &c, &b}}) {
    Replica r(arena);
    for (const Change* ch : order) ASSERT_TRUE(r.deliver(*ch));
    EXPECT_EQ(r.value(), list_of({1, 5}));
  }
}

TEST(SeqConvergence, EveryPeerOrderAndRandomOrdersWithGapsGiveTheCausalState) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    Scenario sc(seed, 8);
    std::vector<std::size_t> causal(sc.changes.size());
    std::iota(causal.begin(), causal.end(), 0);
    QuibValue expected = deliver_all(sc, causal);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed;

    // Peer by peer: a later peer's changes wait for the earlier ones they
    // depend on.
    std::vector<int> peers = {1, 2, 3};
    do {
      std::vector<std::size_t> order;
      for (int p : peers)
        for (std::size_t k = 0; k < sc.changes.size(); ++k)
          if (sc.changes[k].id.peer == static_cast<PeerID>(p)) order.push_back(k);
      EXPECT_EQ(deliver_all(sc, order), expected) << "seed " << seed << " peers " << peers[0] << peers[1] << peers[2];
    } while (std::next_permutation(peers.begin(), peers.end()));

    std::mt19937 rng(seed);
    for (int run = 0; run < (seed == 1 ? 200 : 20); ++run) {
      std::vector<std::size_t> order = causal;
      std::shuffle(order.begin(), order.end(), rng);
      EXPECT_EQ(deliver_all(sc, order), expected) << "seed " << seed << " run " << run;
    }
  }
}

TEST(SeqConvergence, DiffBetweenTwoVersionsMovesOneStateToTheOther) {
  Scenario sc(7, 5);
  Replica log(sc.arena);
  for (const Change& c : sc.changes) ASSERT_TRUE(log.deliver(c));
  std::vector<Frontiers> versions = {Frontiers()};
  for (std::size_t k = 0; k < sc.versions.size(); k += 2) versions.push_back(sc.versions[k]);
  versions.push_back(log.oplog.frontiers());

  DiffCalculator retained(DiffCalculator::RetainMode::Always);
  for (std::size_t u = 0; u < versions.size(); ++u) {
    for (std::size_t v = 0; v < versions.size(); ++v) {
      if (u == v) continue;
      QuibValue want = state_at(log, versions[v])->get_deep_value().value();
      VersionVector uv = *log.oplog.dag().frontiers_to_vv(versions[u]);
      VersionVector vv = *log.oplog.dag().frontiers_to_vv(versions[v]);
      for (bool keep : {false, true}) {
        std::unique_ptr<AppState> s = state_at(log, versions[u]);
        DiffCalculator fresh(DiffCalculator::RetainMode::Once);
        DiffCalculator& calc = keep ? retained : fresh;
        auto r = calc.calc_diff(log.oplog, log.arena, uv, versions[u], vv, versions[v]);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(s->apply_diff(
            RecordedDiffBatch{versions[v], std::move(r->diffs), InternalString(), TriggerKind::Checkout}, r->mode));
        EXPECT_EQ(s->get_deep_value().value(), want) << u << " -> " << v << (keep ? " retained" : " fresh");
      }
    }
  }
}

}  // namespace
}  // namespace quib
