// The shape of the tree: bulk builds, node splits, rebalancing and the runs
// built into an empty tree.
#include <gtest/gtest.h>

#include "tests/engine/btree/test_kinds.h"

namespace quib::btree_test {
namespace {

const BTreeCheckOptions kAnyFill{.min_children = 1};

TEST(BTreeShape, FromElems) {
  struct Case {
    std::size_t n;
    // Child counts of the root's children (0 for a leaf child).
    std::vector<std::size_t> root;
    std::size_t depth;  // steps of a leaf's path
  };
  const Case cases[] = {
      {0, {}, 0},
      {10, std::vector<std::size_t>(10, 0), 2},
      {11, {10, 1}, 3},
      {100, std::vector<std::size_t>(10, 10), 3},
      {101, {10, 1}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    SpanTree tree = SpanTree::from_elems(distinct_spans(c.n, 2));
    ASSERT_EQ(check_btree(tree, kAnyFill), std::nullopt);
    EXPECT_EQ(child_counts(tree, tree.root().index), c.root);
    EXPECT_EQ(tree.total_cache(), 2 * c.n);
    EXPECT_EQ(elems_of(tree), distinct_spans(c.n, 2));
    EXPECT_EQ(tree.get_internal(tree.root().index)->slot_in_parent, 255);
    if (c.n > 0) {
      EXPECT_EQ(tree.path_from_root(NodeIndex::leaf(*tree.last_leaf())).size(), c.depth);
    }
  }
  // 101: eleven nodes above the leaves, ten with 10 and one with 1.
  SpanTree tree = SpanTree::from_elems(distinct_spans(101));
  NodeIndex first = root_children(tree)[0];
  EXPECT_EQ(child_counts(tree, first.index), std::vector<std::size_t>(10, 10));
  NodeIndex second = root_children(tree)[1];
  EXPECT_EQ(child_counts(tree, second.index), std::vector<std::size_t>{1});
}

TEST(BTreeShape, SplitNode) {
  struct Case {
    std::size_t children;
    std::vector<std::size_t> after;  // the root's child counts after the split
  };
  const Case cases[] = {{10, {10, 5, 5}}, {11, {10, 5, 6}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    SpanTree tree = SpanTree::from_elems(distinct_spans(20));
    if (c.children == 11) tree.push(Span{1, -500});
    const std::uint64_t total = tree.total_cache();
    const std::vector<Span> before = elems_of(tree);
    tree.split_node(root_children(tree)[1].index);
    EXPECT_EQ(child_counts(tree, tree.root().index), c.after);
    EXPECT_EQ(check_btree(tree), std::nullopt);
    EXPECT_EQ(tree.total_cache(), total);
    EXPECT_EQ(elems_of(tree), before);
    // Every position still finds the element it found before.
    for (std::uint64_t p = 0; p < total; ++p) EXPECT_EQ(tree.get_elem(tree.query_len(p)->cursor.leaf)->tag, before[p].tag);
  }
}

TEST(BTreeShape, TwelfthChildSplitsAtOnce) {
  // Under a parent: 6 and 6, the new sibling right after the full node.
  SpanTree tree = SpanTree::from_elems(distinct_spans(20));
  tree.push(Span{1, -100});
  Cursor c = tree.push(Span{1, -101});
  EXPECT_EQ(child_counts(tree, tree.root().index), (std::vector<std::size_t>{10, 6, 6}));
  EXPECT_EQ(*tree.get_elem(c.leaf), (Span{1, -101}));
  EXPECT_EQ(check_btree(tree), std::nullopt);

  // At the root: the root keeps its index and gains a level.
  SpanTree one = SpanTree::from_elems(distinct_spans(10, 3));
  const NodeIndex one_root = one.root();
  one.push(Span{3, -50});
  one.push(Span{3, -51});
  EXPECT_EQ(one.root(), one_root);
  EXPECT_EQ(child_counts(one, one_root.index), (std::vector<std::size_t>{6, 6}));
  EXPECT_EQ(one.total_cache(), 36u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* half = one.get_internal(root_children(one)[i].index);
    EXPECT_EQ(half->parent, one_root.index);
    EXPECT_EQ(half->slot_in_parent, i);
  }
  EXPECT_EQ(check_btree(one), std::nullopt);
}

TEST(BTreeShape, RebalanceUnderfull) {
  struct Case {
    std::size_t a, b;
    bool on_right;  // the underfull node is the right one of the pair
    std::vector<std::size_t> after;
  };
  const Case cases[] = {
      {5, 6, false, {11}}, {5, 7, false, {6, 6}}, {1, 11, false, {6, 6}}, {5, 8, false, {6, 7}},
      {4, 11, false, {7, 8}}, {7, 7, false, {7, 7}}, {6, 5, true, {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
    SpanTree tree = two_nodes(c.a, c.b);
    ASSERT_EQ(child_counts(tree, tree.root().index), (std::vector<std::size_t>{c.a, c.b}));
    const std::vector<Span> before = elems_of(tree);
    const std::vector<NodeIndex> pair = root_children(tree);
    const Index node = pair[c.on_right ? 1 : 0].index;
    const Index sibling = pair[c.on_right ? 0 : 1].index;
    std::optional<Index> next = tree.rebalance_underfull(node);
    EXPECT_EQ(child_counts(tree, tree.root().index), c.after);
    // The root is left with at most two children, so it is always next.
    EXPECT_EQ(next, tree.root().index);
    // The node passed in survives; a merged sibling goes.
    EXPECT_NE(tree.get_internal(node), nullptr);
    EXPECT_EQ(tree.get_internal(sibling) != nullptr, c.after.size() == 2);
    EXPECT_EQ(elems_of(tree), before);
    EXPECT_EQ(check_btree(tree, kAnyFill), std::nullopt);
  }
}

TEST(BTreeShape, RebalanceEdges) {
  // The root only collapses: a root whose only child is internal loses a level.
  SpanTree tree = two_nodes(5, 6);
  const Index left = root_children(tree)[0].index;
  tree.rebalance_underfull(left);
  ASSERT_EQ(root_children(tree).size(), 1u);
  EXPECT_EQ(tree.rebalance_underfull(tree.root().index), std::nullopt);
  EXPECT_EQ(child_counts(tree, tree.root().index), std::vector<std::size_t>(11, 0));
  EXPECT_EQ(check_btree(tree), std::nullopt);
  // A root whose only child is a leaf stays.
  SpanTree single;
  single.push(Span{1, 1});
  EXPECT_EQ(single.rebalance_underfull(single.root().index), std::nullopt);
  EXPECT_EQ(single.leaf_count(), 1u);
}

TEST(BTreeShape, RunIntoEmptyTreeLeavesRoomInEveryNode) {
  // A run built into an empty tree fills nodes with at most 10 children, so
  // a later push or insert can add to any of them.
  struct Case {
    std::size_t n;
    std::vector<std::size_t> root;
  };
  const Case cases[] = {{13, {10, 3}}, {145, {10, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    SpanTree tree;
    tree.insert_many_by_cursor(std::nullopt, distinct_spans(c.n));
    EXPECT_EQ(child_counts(tree, tree.root().index), c.root);
    ASSERT_EQ(check_btree(tree, kAnyFill), std::nullopt);
    std::vector<Span> model = distinct_spans(c.n);
    for (int i = 0; i < 30; ++i) {
      Span s{1, -10000 - i};
      if (i % 2 == 0) {
        tree.push(s);
        model.push_back(s);
      } else {
        std::uint64_t at = (static_cast<std::uint64_t>(i) * 7) % model.size();
        tree.insert_at_cursor(tree.query_len(at)->cursor, s);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), s);
      }
      ASSERT_EQ(check_btree(tree, kAnyFill), std::nullopt) << "after edit " << i;
    }
    EXPECT_EQ(elems_of(tree), model);
  }
}

}  // namespace
}  // namespace quib::btree_test
