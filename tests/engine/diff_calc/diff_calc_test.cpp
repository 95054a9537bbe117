// The diff calculator driving the map calculator over a real op log: equal
// versions, convergence of concurrent imports in every order (checked in the
// state), checkout to an earlier version, and new child maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "engine/diff_calc/diff_calc.h"
#include "engine/oplog/change_store_source.h"
#include "engine/state/app_state.h"

namespace quib {
namespace {

const ContainerID kRoot = ContainerID::new_root("m", ContainerType::Map);

struct Doc {
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog{source};
  std::shared_ptr<ContainerHistoryCache> history = std::make_shared<ContainerHistoryCache>(source->change_store());
  AppState state{arena, StateConfig{}, nullptr};
  ContainerIdx root = arena.register_container(kRoot);

  Doc() {
    oplog.set_history_cache(history);
    install_child_container_registrar(oplog, arena);
  }

  // Adds the change (or files it as pending), then moves the state to the
  // op log's version.
  DiffCalcResult import(Change c) {
    EXPECT_TRUE(oplog.push_pending_changes({std::move(c)}));
    return catch_up();
  }
  DiffCalcResult catch_up() {
    VersionVector from = *oplog.dag().frontiers_to_vv(state.frontiers());
    DiffCalculator calc(DiffCalculator::RetainMode::Once);
    auto r = calc.calc_diff(oplog, arena, from, state.frontiers(), oplog.vv(), oplog.frontiers());
    EXPECT_TRUE(r);
    DiffCalcResult copy = *r;
    EXPECT_TRUE(state.apply_diff(RecordedDiffBatch{oplog.frontiers(), std::move(r->diffs), InternalString(), TriggerKind::Import},
                                 r->mode));
    return copy;
  }
  QuibValue value() { return *state.get_deep_value(); }
};

// A change of `peer` at `counter` with map sets on the root map.
Change change(PeerID peer, Counter counter, Frontiers deps,
              std::vector<std::pair<const char*, std::optional<QuibValue>>> sets, ContainerIdx container) {
  Change c;
  c.id = ID(peer, counter);
  c.deps = std::move(deps);
  Counter ctr = counter;
  for (auto& [key, v] : sets) c.ops.push_back(Op(MapSet{InternalString(key), v}, ctr++, container));
  return c;
}

QuibValue i(std::int64_t v) { return QuibValue::from_i64(v); }

TEST(DiffCalculator, EqualVersionsGiveNoDiff) {
  Doc d;
  d.import(change(1, 0, Frontiers(), {{"a", i(1)}}, d.root));
  DiffCalculator calc(DiffCalculator::RetainMode::Once);
  auto r = calc.calc_diff(d.oplog, *d.history, d.arena, d.oplog.vv(), d.oplog.frontiers(), d.oplog.vv(),
                          d.oplog.frontiers());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->diffs.empty());
  EXPECT_EQ(r->mode, DiffCalcMode::Linear);
  EXPECT_EQ(calc.calculator_count(), 0u);
}

TEST(DiffCalculator, ThreePeersConvergeInEveryImportOrder) {
  Doc probe;
  ContainerIdx root = probe.root;
  std::vector<Change> changes = {
      change(1, 0, Frontiers(), {{"a", i(1)}}, root),
      change(2, 0, Frontiers(), {{"a", i(2)}, {"b", i(2)}}, root),
      change(3, 0, Frontiers(ID(1, 0)), {{"b", i(3)}}, root),
      change(1, 1, Frontiers::from_ids({ID(1, 0), ID(2, 1)}), {{"a", std::nullopt}, {"c", i(1)}}, root),
  };
  // b: peer 2's second op and peer 3's op share Lamport 1, peer 3 is higher;
  // a: deleted by the change that saw both writes.
  QuibValue expected = QuibValue::from_map(
      QuibValueMap{{"m", QuibValue::from_map(QuibValueMap{{"b", i(3)}, {"c", i(1)}})}});
  std::vector<int> order = {0, 1, 2, 3};
  do {
    Doc d;
    for (int k : order) d.import(changes[k]);
    EXPECT_EQ(d.value(), expected) << order[0] << order[1] << order[2] << order[3];
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(DiffCalculator, CheckoutToAnEarlierVersionRemovesAndRestores) {
  Doc d;
  d.import(change(1, 0, Frontiers(), {{"a", i(1)}}, d.root));
  d.import(change(1, 1, Frontiers(ID(1, 0)), {{"a", i(2)}, {"b", i(2)}}, d.root));
  DiffCalculator calc(DiffCalculator::RetainMode::Always);
  Frontiers early(ID(1, 0));
  VersionVector early_vv = *d.oplog.dag().frontiers_to_vv(early);
  auto r = calc.calc_diff(d.oplog, *d.history, d.arena, d.oplog.vv(), d.oplog.frontiers(), early_vv, early);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->diffs.size(), 1u);
  EXPECT_EQ(r->diffs[0].diff_mode, DiffCalcMode::Checkout);
  ASSERT_TRUE(d.state.apply_diff(RecordedDiffBatch{early, std::move(r->diffs), InternalString(), TriggerKind::Checkout},
                                 DiffCalcMode::Checkout));
  EXPECT_EQ(d.value(), QuibValue::from_map(QuibValueMap{{"m", QuibValue::from_map(QuibValueMap{{"a", i(1)}})}}));
}

TEST(DiffCalculator, ANewChildMapWithoutOpsIsReportedNew) {
  Doc d;
  d.import(change(1, 0, Frontiers(), {{"x", i(0)}}, d.root));
  ContainerID child = ContainerID::new_normal(ID(2, 0), ContainerType::Map);
  // A concurrent change: the calculator takes the full path and meets the
  // child in the target's entries.
  DiffCalcResult r = d.import(change(2, 0, Frontiers(), {{"k", QuibValue::from_container(child)}}, d.root));
  ContainerIdx c = d.arena.register_container(child);
  auto it = std::find_if(r.diffs.begin(), r.diffs.end(), [&](const ContainerDiff& x) { return x.idx == c; });
  ASSERT_NE(it, r.diffs.end());
  EXPECT_TRUE(it->is_new);
  EXPECT_TRUE(it->diff.is_none());
  EXPECT_EQ(it->diff_mode, DiffCalcMode::Checkout);
  EXPECT_FALSE(d.state.is_deleted(c));
}

}  // namespace
}  // namespace quib
