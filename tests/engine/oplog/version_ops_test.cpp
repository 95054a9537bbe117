/*
 * Table tests for the helpers that work on frontiers, version vectors and changes without a graph.
 * They cover moving frontiers past a new change, encoding them, counting missing ops, deciding
 * whether a change can be applied, and trimming old changes. Version entries are exclusive ends
 * throughout, which decides most of the boundary cases.
 */
#include "engine/oplog/version_ops.h"

#include <gtest/gtest.h>

#include "tests/engine/oplog/oplog_fixtures.h"

namespace quib {
namespace {

using testing::make_change;

TEST(FrontiersUpdateOnNewChange, Table) {
  struct Case {
    Frontiers before;
    ID last;
    Frontiers deps;
    Frontiers after;
  };
  // The new last op replaces its dependencies and also its own peer's older entry, even when the
  // dependencies do not name it, as in the second row. Heads that are neither, such as (1, 5) in
  // the third row, stay because they are concurrent.
  const Case cases[] = {
      {Frontiers(ID(1, 5)), ID(1, 9), Frontiers(ID(1, 5)), Frontiers(ID(1, 9))},
      {Frontiers(ID(1, 5)), ID(1, 9), Frontiers(ID(2, 0)), Frontiers(ID(1, 9))},
      {Frontiers::from_ids({ID(1, 5), ID(2, 7)}), ID(3, 0), Frontiers(ID(2, 7)),
       Frontiers::from_ids({ID(1, 5), ID(3, 0)})},
      {Frontiers(), ID(4, 0), Frontiers(), Frontiers(ID(4, 0))},
      {Frontiers::from_ids({ID(1, 5), ID(2, 7)}), ID(3, 0), Frontiers::from_ids({ID(1, 5), ID(2, 7)}),
       Frontiers(ID(3, 0))},
  };
  for (const Case& c : cases) {
    Frontiers f = c.before;
    update_on_new_change(f, c.last, c.deps);
    EXPECT_EQ(f, c.after) << fmt::format("{} + {} over {}", c.before, c.last, c.deps);
  }
}

TEST(FrontiersUpdateOnNewChange, WideFrontiersTakeTheRemovePath) {
  std::vector<ID> ids;
  for (PeerID p = 1; p <= 9; ++p) ids.push_back(ID(p, 0));
  Frontiers f = Frontiers::from_ids(ids);
  // All nine heads are dependencies, so the new op alone must remain.
  update_on_new_change(f, ID(10, 0), Frontiers::from_ids(ids));
  EXPECT_EQ(f, Frontiers(ID(10, 0)));
}

TEST(FrontiersEncode, Bytes) {
  struct Case {
    Frontiers f;
    std::vector<std::uint8_t> bytes;
  };
  // The count comes first, then peer and counter for each op, ordered by peer whatever the input
  // order. Counters are zigzag coded: 5 becomes 0x0A and -1 becomes 0x01. Peer 300 needs two
  // varint bytes.
  const Case cases[] = {
      {Frontiers(), {0x00}},
      {Frontiers(ID(1, 5)), {0x01, 0x01, 0x0A}},
      {Frontiers::from_ids({ID(2, 0), ID(1, 3)}), {0x02, 0x01, 0x06, 0x02, 0x00}},
      {Frontiers(ID(300, -1)), {0x01, 0xAC, 0x02, 0x01}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f.encode(), c.bytes) << fmt::format("{}", c.f);
}

TEST(CountOpsBeyond, SumsOnlyWhatTheFirstHolds) {
  // Peer 1 gives 10 - 4 = 6 and peer 2 gives all 5. Peer 3 is only in the second vector and adds
  // nothing.
  EXPECT_EQ(count_ops_beyond(VersionVector{{1, 10}, {2, 5}}, VersionVector{{1, 4}, {3, 9}}), 11u);
  EXPECT_EQ(count_ops_beyond(VersionVector{{1, 3}}, VersionVector{{1, 5}}), 0u);
  EXPECT_EQ(vv_from_im(ImVersionVector::from_vv(VersionVector{{1, 3}, {9, 2}})), (VersionVector{{1, 3}, {9, 2}}));
}

TEST(CheckChangeReadiness, Table) {
  const Change change = make_change(1, 10, 5, 0, Frontiers::from_ids({ID(1, 9), ID(2, 3)}));
  struct Case {
    VersionVector vv;
    ChangeReadiness want;
  };
  // The change covers ops 10 to 14. An end of 12 means it is partly known and still ready, while
  // 15 covers it whatever the other dependencies are. An end of 3 for peer 2 does not include op
  // 3, so that op is reported missing.
  const Case cases[] = {
      {VersionVector{{1, 12}, {2, 4}}, ChangeReady{}},
      {VersionVector{{1, 10}, {2, 4}}, ChangeReady{}},
      {VersionVector{{1, 15}}, ChangeCovered{}},
      {VersionVector{{1, 9}, {2, 4}}, ChangeWaiting{ID(1, 9)}},
      {VersionVector{{1, 10}, {2, 3}}, ChangeWaiting{ID(2, 3)}},
      {VersionVector{{1, 10}}, ChangeWaiting{ID(2, 3)}},
  };
  for (const Case& c : cases) {
    ChangeReadiness got = check_change_readiness(c.vv, change);
    // The kinds must match before std::get below, which would throw on another alternative.
    ASSERT_EQ(got.index(), c.want.index()) << fmt::format("{}", c.vv);
    if (auto* w = std::get_if<ChangeWaiting>(&got)) {
      EXPECT_EQ(w->missing, std::get<ChangeWaiting>(c.want).missing);
    }
  }
}

TEST(TrimChangesBefore, DropsCutsAndKeeps) {
  std::vector<Change> changes = {make_change(1, 0, 3, 0, Frontiers()), make_change(1, 3, 4, 3, Frontiers(ID(1, 2))),
                                 make_change(1, 7, 2, 7, Frontiers(ID(1, 6)))};
  // The cut at 5 drops 0..3 and shortens 3..7 to 5..7. Two ops are skipped, so the lamport moves
  // from 3 to 5 and the dependency becomes the op just before the cut.
  trim_changes_before(changes, 5);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].id, ID(1, 5));
  EXPECT_EQ(changes[0].atom_len(), 2);
  EXPECT_EQ(changes[0].lamport, 5u);
  EXPECT_EQ(changes[0].deps, Frontiers(ID(1, 4)));
  EXPECT_EQ(changes[1].id, ID(1, 7));
}

}  // namespace
}  // namespace quib
