/*
 * Checks how a Change gathers ops, is cut into slices, and decides whether the next Change may be
 * joined to it. The helper change_of fills the op list directly with contiguous counters, while
 * push_op gets a test of its own because it may fold an op into the last one. The merge tests
 * start from a pair that qualifies and alter one property at a time, so a failure points at a
 * single condition.
 */
#include "engine/change/change.h"

#include <gtest/gtest.h>

namespace quib {
namespace {

using L = ListOpContent;

const ContainerIdx kText = ContainerIdx::pack(ContainerType::List, 0);

// Counters advance by each range's length: {0, 4} and {10, 12} from counter 0 give ops at 0 and 4,
// six atoms in all.
Change change_of(PeerID peer, Counter counter, std::vector<std::pair<std::uint32_t, std::uint32_t>> inserts) {
  Change c;
  c.id = ID(peer, counter);
  c.lamport = 100;
  c.timestamp = 1000;
  c.deps = Frontiers(ID(9, 4));
  Counter ctr = counter;
  std::uint64_t pos = 0;
  for (auto [s, e] : inserts) {
    c.ops.push_back(Op(L::Insert{{s, e}, pos}, ctr, kText));
    ctr += static_cast<Counter>(e - s);
    pos += 100;  // never continues the previous op
  }
  return c;
}

TEST(ChangeTest, PushOpMergesContinuingOps) {
  Change c;
  c.id = ID(1, 10);
  EXPECT_FALSE(c.push_op(Op(L::Insert{{0, 3}, 0}, 10, kText)));
  EXPECT_FALSE(c.ops.on_heap());  // one op stays inline
  // Counter 13 is 10 + 3, the range resumes at 3 and the position is 0 + 3. All three must line up
  // for push_op to merge and return true.
  EXPECT_TRUE(c.push_op(Op(L::Insert{{3, 5}, 3}, 13, kText)));
  EXPECT_EQ(c.ops.size(), 1u);
  EXPECT_EQ(c.atom_len(), 5);
  // The counter continues at 15, but the range and position do not, so a second op is stored.
  EXPECT_FALSE(c.push_op(Op(L::Insert{{9, 10}, 0}, 15, kText)));
  EXPECT_EQ(c.ops.size(), 2u);
  EXPECT_TRUE(c.ops.on_heap());
  EXPECT_EQ(c.atom_len(), 6);
  EXPECT_EQ(Change().atom_len(), 0);
}

TEST(ChangeTest, SliceFirstLastAndMiddle) {
  for (std::size_t n_ops : {3u, 10u}) {  // linear and binary-search paths
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inserts;
    for (std::uint32_t i = 0; i < n_ops; ++i) inserts.emplace_back(i * 10, i * 10 + 2);
    Change c = change_of(1, 10, inserts);
    ASSERT_EQ(c.atom_len(), static_cast<Counter>(2 * n_ops));

    // Atoms 1..3 take the second half of the op at 10 and the first half of the op at 12. The
    // slice then depends on the atom just before it, 1:10, instead of the original dependencies.
    Change s = c.slice(1, 3);
    EXPECT_EQ(s.id, ID(1, 11));
    EXPECT_EQ(s.lamport, 101u);
    EXPECT_EQ(s.deps, Frontiers(ID(1, 10)));
    EXPECT_EQ(s.timestamp, 1000);
    ASSERT_EQ(s.ops.size(), 2u);
    EXPECT_EQ(s.ops[0].counter, 11);
    EXPECT_EQ(s.ops[0].atom_len(), 1);
    EXPECT_EQ(s.ops[1].counter, 12);
    EXPECT_EQ(s.atom_len(), 2);

    // A slice from 0 has no earlier atom of its own change to depend on, so it keeps the original
    // deps.
    Change whole = c.slice(0, static_cast<std::uint64_t>(c.atom_len()));
    EXPECT_EQ(whole.deps, c.deps);
    EXPECT_EQ(whole.ops.size(), n_ops);

    Change tail = c.slice(2 * n_ops - 1, 2 * n_ops);
    EXPECT_EQ(tail.id, ID(1, static_cast<Counter>(10 + 2 * n_ops - 1)));
    EXPECT_EQ(tail.ops.size(), 1u);
  }
}

TEST(ChangeDeathTest, SliceBreaches) {
  Change c = change_of(1, 0, {{0, 4}});
  EXPECT_DEATH(c.slice(2, 2), "assertion failed: from < to");
  EXPECT_DEATH(c.slice(0, 5), "assertion failed: to <= self.atom_len\\(\\)");
}

TEST(ChangeTest, CanMergeNext) {
  Change a = change_of(1, 0, {{0, 4}});
  // Unedited, this change follows directly: counter 4 is 0 + 4, its dependency is the last atom 3,
  // and its timestamp is 10 later.
  auto next = [&](auto edit) {
    Change n = change_of(1, 4, {{4, 5}});
    n.deps = Frontiers(ID(1, 3));
    n.timestamp = a.timestamp + 10;
    edit(n);
    return n;
  };
  auto same = [](Change&) {};
  EXPECT_TRUE(a.can_merge_next(next(same), 10));
  EXPECT_FALSE(a.can_merge_next(next(same), 9));
  EXPECT_TRUE(a.can_merge_next(next([](Change& n) { n.timestamp = 0; }), 10));  // earlier passes
  // The minimum minus 1000 does not fit in 64 bits, yet it must still count as earlier.
  EXPECT_TRUE(a.can_merge_next(next([](Change& n) { n.timestamp = std::numeric_limits<std::int64_t>::min(); }), 10));
  EXPECT_FALSE(a.can_merge_next(next([](Change& n) { n.timestamp = std::numeric_limits<std::int64_t>::max(); }), 10));
  EXPECT_FALSE(a.can_merge_next(next([](Change& n) { n.deps = Frontiers(ID(2, 3)); }), 10));  // other peer's dep
  EXPECT_FALSE(a.can_merge_next(next([](Change& n) { n.deps = Frontiers(); }), 10));
  EXPECT_FALSE(a.can_merge_next(next([](Change& n) { n.deps = Frontiers::from_ids({ID(1, 3), ID(2, 0)}); }), 10));
  // One id in the map form counts as one dependency.
  EXPECT_TRUE(a.can_merge_next(next([](Change& n) { n.deps = Frontiers::from_ids({ID(1, 3), ID(1, 1)}); }), 10));
  EXPECT_FALSE(a.can_merge_next(next([](Change& n) { n.id = ID(1, 5); }), 10));
  EXPECT_FALSE(a.can_merge_next(next([](Change& n) { n.id = ID(2, 4); }), 10));
  EXPECT_FALSE(a.can_merge_next(next([](Change& n) { n.commit_msg = std::make_shared<const std::string>("m"); }), 10));
  a.commit_msg = std::make_shared<const std::string>("m");
  // The two messages are separate allocations, so equality goes by text, not by pointer.
  EXPECT_TRUE(a.can_merge_next(next([](Change& n) { n.commit_msg = std::make_shared<const std::string>("m"); }), 10));
}

TEST(ChangeTest, MetaFromChange) {
  Change c = change_of(1, 0, {{0, 4}, {10, 12}});
  c.commit_msg = std::make_shared<const std::string>("fix");
  ChangeMeta m = ChangeMeta::from_change(c);
  // Length counts atoms, 4 + 2, not the two ops.
  EXPECT_EQ(m.len, 6u);
  EXPECT_EQ(m.id, c.id);
  EXPECT_EQ(m.lamport, c.lamport);
  EXPECT_EQ(m.message, c.commit_msg);  // shared, not copied
  EXPECT_EQ(m.deps, c.deps);
}

}  // namespace
}  // namespace quib
