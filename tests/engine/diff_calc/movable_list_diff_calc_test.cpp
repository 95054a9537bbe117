// The movable-list calculator's element deltas: built from the ops in the
// list modes, resolved from the history cache otherwise.
#include <gtest/gtest.h>

#include "tests/engine/diff_calc/seq_fixture.h"

namespace quib {
namespace {

QuibValue v(int x) { return QuibValue::from_i64(x); }

struct MovableWorld {
  SharedArena arena;
  ContainerIdx m = arena.register_container(kMovable);
  ContainerIdx l = arena.register_container(kList);
  Replica r{arena};

  void add(const Change& c) { ASSERT_TRUE(r.oplog.push_pending_changes({c})); }
  // The movable list's delta between two versions.
  MovableListInnerDelta diff(const Frontiers& from, const Frontiers& to, DiffCalcMode* mode = nullptr,
                             DiffCalculator::RetainMode retain = DiffCalculator::RetainMode::Once) {
    DiffCalculator calc(retain);
    VersionVector fv = *r.oplog.dag().frontiers_to_vv(from);
    VersionVector tv = *r.oplog.dag().frontiers_to_vv(to);
    auto d = calc.calc_diff(r.oplog, arena, fv, from, tv, to);
    EXPECT_TRUE(d) << d.error().message();
    if (mode) *mode = d->diffs.empty() ? DiffCalcMode::Checkout : d->diffs[0].diff_mode;
    for (const ContainerDiff& x : d->diffs)
      if (x.idx == m) return *movable_list_delta_of(*x.diff.as_internal());
    return {};
  }
  static std::vector<IdFull> inserted(const MovableListInnerDelta& d) {
    std::vector<IdFull> out;
    for (const auto& item : d.list)
      if (const auto* ins = std::get_if<MovableListDeltaItem::Insert>(&item.v))
        out.insert(out.end(), ins->ids.begin(), ins->ids.end());
    return out;
  }
};

TEST(MovableListDiffCalculator, InsertedThenMovedInALinearImport) {
  MovableWorld w;
  w.add(ChangeBuilder(1, 0, Frontiers()).op(insert_values(w.arena, 0, {v(1), v(2)}), w.m).done());
  w.add(ChangeBuilder(1, 2, Frontiers(ID(1, 1))).op(ListOpContent::Move{0, IdLp(1, 0), 1}, w.m).done());
  DiffCalcMode mode;
  MovableListInnerDelta d = w.diff(Frontiers(), Frontiers(ID(1, 2)), &mode);
  EXPECT_EQ(mode, DiffCalcMode::Linear);
  ElementDelta want{IdLp(1, 2), v(1), true, IdLp(1, 0)};
  EXPECT_EQ(d.elements.at(IdLp(1, 0).compact()), want);
  // The insert's own position came and went inside the range.
  EXPECT_EQ(MovableWorld::inserted(d), (std::vector<IdFull>{IdFull(1, 1, 1), IdFull(1, 2, 2)}));
}

TEST(MovableListDiffCalculator, ConcurrentSetsTakeTheGreaterStamp) {
  for (bool peer3_first : {false, true}) {
    MovableWorld w;
    w.add(ChangeBuilder(1, 0, Frontiers()).op(insert_values(w.arena, 0, {v(1)}), w.m).done());
    Change s2 = ChangeBuilder(2, 0, Frontiers(ID(1, 0))).op(ListOpContent::Set{IdLp(1, 0), v(20)}, w.m).done();
    Change s3 = ChangeBuilder(3, 0, Frontiers(ID(1, 0))).op(ListOpContent::Set{IdLp(1, 0), v(30)}, w.m).done();
    w.add(peer3_first ? s3 : s2);
    w.add(peer3_first ? s2 : s3);
    DiffCalcMode mode;
    MovableListInnerDelta d = w.diff(Frontiers(), Frontiers::from_ids({ID(2, 0), ID(3, 0)}), &mode);
    EXPECT_EQ(mode, DiffCalcMode::ImportGreaterUpdates);
    const ElementDelta& e = d.elements.at(IdLp(1, 0).compact());
    EXPECT_EQ(e.value, v(30));
    EXPECT_EQ(e.value_id, IdLp(3, 1));
  }
}

TEST(MovableListDiffCalculator, AnElementOnlyMovedHasNoValueUntilASet) {
  MovableWorld w;
  w.add(ChangeBuilder(1, 0, Frontiers()).op(insert_values(w.arena, 0, {v(1), v(2)}), w.m).done());
  w.add(ChangeBuilder(1, 2, Frontiers(ID(1, 1))).op(ListOpContent::Move{0, IdLp(1, 0), 1}, w.m).done());
  w.add(ChangeBuilder(1, 3, Frontiers(ID(1, 2))).op(ListOpContent::Set{IdLp(1, 0), v(9)}, w.m).done());
  MovableListInnerDelta moved = w.diff(Frontiers(ID(1, 1)), Frontiers(ID(1, 2)));
  EXPECT_EQ(moved.elements.at(IdLp(1, 0).compact()), (ElementDelta{IdLp(1, 2), QuibValue::null(), false, std::nullopt}));
  MovableListInnerDelta set = w.diff(Frontiers(ID(1, 1)), Frontiers(ID(1, 3)));
  EXPECT_EQ(set.elements.at(IdLp(1, 0).compact()), (ElementDelta{IdLp(1, 2), v(9), false, IdLp(1, 3)}));
}

TEST(MovableListDiffCalculator, CheckoutBeforeAnInsertDropsTheElement) {
  MovableWorld w;
  w.add(ChangeBuilder(1, 0, Frontiers()).op(insert_values(w.arena, 0, {v(1)}), w.m).done());
  w.add(ChangeBuilder(1, 1, Frontiers(ID(1, 0))).op(insert_values(w.arena, 1, {v(2)}), w.m).done());
  DiffCalcMode mode;
  MovableListInnerDelta d =
      w.diff(Frontiers(ID(1, 1)), Frontiers(ID(1, 0)), &mode, DiffCalculator::RetainMode::Always);
  EXPECT_EQ(mode, DiffCalcMode::Checkout);
  EXPECT_FALSE(d.elements.contains(IdLp(1, 1).compact()));
  ASSERT_EQ(d.list.size(), 2u);
  EXPECT_EQ(std::get<MovableListDeltaItem::Delete>(d.list[1].v).del, 1u);
}

TEST(MovableListDiffCalculator, AnInsertOfThreeValuesNamesThreePositionsAndElements) {
  MovableWorld w;
  // Peer 2's ten list values and peer 1's four put peer 1's next op at
  // Lamport 10, counter 4.
  std::vector<QuibValue> ten(10, v(0)), four(4, v(0));
  w.add(ChangeBuilder(2, 0, Frontiers()).op(insert_values(w.arena, 0, ten), w.l).done());
  w.add(ChangeBuilder(1, 0, Frontiers()).op(insert_values(w.arena, 0, four), w.l).done());
  const Frontiers before = Frontiers::from_ids({ID(1, 3), ID(2, 9)});
  w.add(ChangeBuilder(1, 4, before).op(insert_values(w.arena, 0, {v(1), v(2), v(3)}), w.m).done());
  MovableListInnerDelta d = w.diff(before, Frontiers(ID(1, 6)));
  EXPECT_EQ(MovableWorld::inserted(d), (std::vector<IdFull>{IdFull(1, 10, 4), IdFull(1, 11, 5), IdFull(1, 12, 6)}));
  for (Lamport lp : {10u, 11u, 12u}) EXPECT_TRUE(d.elements.contains(IdLp(1, lp).compact())) << lp;
}

// The op log is handed a move of an element nothing inserted (as a damaged
// store could hold): the checkout calculator reports corruption instead of
// stopping at the missing last move.
TEST(MovableListDiffCalculator, CheckoutOverAMoveOfAMissingElementReportsCorruption) {
  MovableWorld w;
  w.add(ChangeBuilder(1, 0, Frontiers()).op(insert_values(w.arena, 0, {v(1), v(2)}), w.m).done());
  w.add(ChangeBuilder(9, 0, Frontiers(ID(1, 1))).op(ListOpContent::Move{0, IdLp(77, 40), 1}, w.m).done());
  DiffCalculator calc(DiffCalculator::RetainMode::Always);
  auto d = calc.calc_diff(w.r.oplog, w.arena, VersionVector(), Frontiers(), w.r.oplog.vv(), w.r.oplog.frontiers());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().get_if<QuibError::DecodeDataCorruptionError>()) << d.error().message();
}

// A move whose element id has no compact form (the largest Lamport time) in
// the common ancestor, with a change above the ancestor that does not see
// it: the walk starts below the ancestor and replays the move only to place
// its tracker, where the element checks of new ops do not run.
TEST(MovableListDiffCalculator, AnAncestorMoveOfAnElementWithoutCompactIdReportsCorruption) {
  MovableWorld w;
  w.add(ChangeBuilder(1, 0, Frontiers()).op(insert_values(w.arena, 0, {v(1), v(2)}), w.m).done());
  w.add(ChangeBuilder(9, 0, Frontiers(ID(1, 1))).op(ListOpContent::Move{0, IdLp(1, kLamportMax), 1}, w.m).done());
  w.add(ChangeBuilder(2, 0, Frontiers(ID(1, 1))).op(ListOpContent::Set{IdLp(1, 0), v(20)}, w.m).done());
  DiffCalculator calc(DiffCalculator::RetainMode::Always);
  const Frontiers from(ID(9, 0)), to = Frontiers::from_ids({ID(9, 0), ID(2, 0)});
  auto d = calc.calc_diff(w.r.oplog, w.arena, *w.r.oplog.dag().frontiers_to_vv(from), from,
                          *w.r.oplog.dag().frontiers_to_vv(to), to);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().get_if<QuibError::DecodeDataCorruptionError>()) << d.error().message();
}

}  // namespace
}  // namespace quib
