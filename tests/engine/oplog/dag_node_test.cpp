/*
 * Checks how DAG nodes grow and how they are cut: push_dag_node either extends the list's last
 * node or appends a new one, and DagNode::slice derives a smaller node with its own dependencies,
 * Lamport time, successor flag and version.
 */
#include "engine/oplog/dag_node.h"

#include <gtest/gtest.h>

#include "tests/engine/oplog/oplog_fixtures.h"

namespace quib {
namespace {

using testing::make_node;

TEST(PushDagNode, MergesOnlyAContinuingNode) {
  struct Case {
    const char* name;
    DagNodePtr next;
    bool merges;
  };
  // The first node pushed covers counters 0 to 4 at Lamport 10 to 14, so a continuation starts at
  // counter 5, Lamport 15, and depends on (1, 4) alone.
  const Frontiers on_last(ID(1, 4));
  const Case cases[] = {
      {"continues", make_node(1, 5, 3, 15, on_last, true), true},
      {"other peer's dep", make_node(1, 5, 3, 15, Frontiers(ID(2, 0))), false},
      {"two deps", make_node(1, 5, 3, 15, Frontiers::from_ids({ID(1, 4), ID(2, 0)})), false},
      {"lamport jumps", make_node(1, 5, 3, 16, on_last), false},
      {"counter gap", make_node(1, 6, 3, 16, Frontiers(ID(1, 5))), false},
      {"other peer", make_node(2, 5, 3, 15, on_last), false},
      {"empty deps", make_node(1, 5, 3, 15, Frontiers()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DagNodeList list;
    push_dag_node(list, make_node(1, 0, 5, 10, Frontiers()));
    // This second owner makes the node shared, which is what the length check after the push
    // relies on.
    DagNodePtr first = list.front();
    push_dag_node(list, c.next);
    if (c.merges) {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0]->len, 8u);
      // The flag comes from the appended node; the first one had it unset.
      EXPECT_TRUE(list[0]->has_successor);
    } else {
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[0]->len, 5u);
    }
    EXPECT_EQ(first->len, 5u) << "a shared node is copied before it grows";
  }
}

TEST(PushDagNode, NothingMergesIntoANodeWithASuccessor) {
  DagNodeList list;
  push_dag_node(list, make_node(1, 0, 5, 10, Frontiers(), true));
  // This node would continue the first one; only the successor flag set there keeps them apart.
  push_dag_node(list, make_node(1, 5, 1, 15, Frontiers(ID(1, 4))));
  EXPECT_EQ(list.size(), 2u);
}

TEST(DagNodeSlice, CutsDepsLamportAndFlag) {
  DagNode node = *make_node(7, 20, 10, 100, Frontiers(ID(3, 3)), false);
  node.vv = ImVersionVector::from_vv(VersionVector{{3, 4}});
  struct Case {
    std::size_t from, to;
    Frontiers deps;
    bool has_successor;
  };
  // A cut at 4 starts at counter 24 and so depends on (7, 23), while a cut at 0 keeps the node's
  // own deps. Ending before 10 sets the flag, because the node's next op follows the slice.
  const Case cases[] = {
      {4, 10, Frontiers(ID(7, 23)), false},
      {0, 4, Frontiers(ID(3, 3)), true},
      {2, 3, Frontiers(ID(7, 21)), true},
  };
  for (const Case& c : cases) {
    DagNode s = node.slice(c.from, c.to);
    EXPECT_EQ(s.cnt, 20 + static_cast<Counter>(c.from));
    EXPECT_EQ(s.lamport, 100 + c.from);
    EXPECT_EQ(s.len, c.to - c.from);
    EXPECT_EQ(s.deps, c.deps);
    EXPECT_EQ(s.has_successor, c.has_successor);
    ASSERT_TRUE(s.vv.has_value());
    EXPECT_EQ(s.vv->end_of(7), s.cnt) << "the own peer's earlier ops join the version";
    EXPECT_EQ(s.vv->end_of(3), 4);
  }
}

}  // namespace
}  // namespace quib
