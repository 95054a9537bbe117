// Edits at one place: insertion and its merges, cuts at a cursor, leaf
// updates, runs of elements, range and batch updates, and drains.
#include <gtest/gtest.h>

#include "tests/engine/btree/test_kinds.h"

namespace quib::btree_test {
namespace {

const BTreeCheckOptions kAnyFill{.min_children = 1};

std::vector<std::int64_t> units_of(const SpanTree& tree) {
  std::vector<std::int64_t> out;
  for (const Span& s : tree.iter()) out.insert(out.end(), s.len, s.tag);
  return out;
}

TEST(BTreeInsert, MergesAndCuts) {
  struct Case {
    const char* name;
    std::uint64_t offset;  // in the middle element, Span{4, 1}
    Span elem;
    std::vector<Span> after;
    std::uint64_t cursor_offset;  // of the result, in its leaf
    bool new_leaf;                // the result names a leaf of its own
    bool split;                   // a right part was made
  };
  const Case cases[] = {
      {"merge in front", 0, {2, 1}, {{3, -1}, {6, 1}, {3, -2}}, 0, false, false},
      {"merge behind", 4, {2, 1}, {{3, -1}, {6, 1}, {3, -2}}, 4, false, false},
      {"inside, no merge", 1, {2, -9}, {{3, -1}, {1, 1}, {2, -9}, {3, 1}, {3, -2}}, 0, true, true},
      {"boundary, no merge", 4, {2, -9}, {{3, -1}, {4, 1}, {2, -9}, {3, -2}}, 0, true, false},
      {"front, no merge", 0, {2, -9}, {{3, -1}, {2, -9}, {4, 1}, {3, -2}}, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanTree tree = SpanTree::from_elems({{3, -1}, {4, 1}, {3, -2}});
    LeafIndex middle = tree.query_len(3)->cursor.leaf;
    InsertResult r = tree.insert_at_cursor(Cursor{middle, c.offset}, c.elem);
    EXPECT_EQ(elems_of(tree), c.after);
    EXPECT_EQ(r.cursor.offset, c.cursor_offset);
    EXPECT_EQ(r.cursor.leaf != middle, c.new_leaf);
    EXPECT_EQ(r.split_leaf.has_value(), c.split);
    if (r.split_leaf) {
      EXPECT_EQ(*tree.get_elem(*r.split_leaf), (Span{3, 1}));
    }
    EXPECT_EQ(tree.total_cache(), 10u + c.elem.len);
    EXPECT_EQ(check_btree(tree, kAnyFill), std::nullopt);
  }
}

TEST(BTreeInsert, AbsorbInside) {
  BTree<AbsorbKind> tree;
  Cursor c = tree.push(Span{4, 1});
  InsertResult r = tree.insert_at_cursor(Cursor{c.leaf, 2}, Span{3, 1});
  EXPECT_EQ(r.cursor, (Cursor{c.leaf, 2}));
  EXPECT_EQ(tree.leaf_count(), 1u);
  EXPECT_EQ(tree.total_cache(), 7u);
}

TEST(BTreeInsert, PushAndPrepend) {
  SpanTree tree;
  Cursor first = tree.prepend(Span{2, 1});
  EXPECT_EQ(first, (Cursor{*tree.first_leaf(), 0}));
  Cursor merged = tree.push(Span{3, 1});
  EXPECT_EQ(merged.offset, 2u) << "merged into the last element, after its old end";
  EXPECT_EQ(tree.prepend(Span{1, 1}).offset, 0u);
  EXPECT_EQ(tree.leaf_count(), 1u);
  Cursor front = tree.prepend(Span{1, -4});
  EXPECT_EQ(front, (Cursor{*tree.first_leaf(), 0}));
  EXPECT_EQ(elems_of(tree), (std::vector<Span>{{1, -4}, {6, 1}}));
  EXPECT_EQ(tree.total_cache(), 7u);
}

TEST(BTreeInsert, ByTarget) {
  SpanTree tree;
  auto first = tree.insert(LengthFinder<SpanKind>(0), Span{1, -1});
  ASSERT_TRUE(first.has_value()) << "an empty tree takes the element by push";
  ASSERT_TRUE(tree.insert(LengthFinder<SpanKind>(1), Span{1, -2}).has_value()) << "at the end";
  EXPECT_EQ(elems_of(tree), (std::vector<Span>{{1, -1}, {1, -2}}));
  // One past the end is a position the sequence does not have.
  auto past = tree.insert(LengthFinder<SpanKind>(3), Span{1, -3});
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().get_if<QuibError::OutOfBound>());
  EXPECT_EQ(tree.leaf_count(), 2u);
}

TEST(BTreeSplitAtCursor, Boundaries) {
  SpanTree tree = SpanTree::from_elems(distinct_spans(20, 2));  // [10 leaves, 10 leaves]
  const std::vector<NodeIndex> halves = root_children(tree);
  const auto leaves_of = [&](std::size_t half) {
    std::vector<LeafIndex> out;
    for (const auto& c : tree.get_internal(halves[half].index)->children) out.push_back(c.index.unwrap_leaf_index());
    return out;
  };
  const std::vector<LeafIndex> left = leaves_of(0);
  const std::vector<LeafIndex> right = leaves_of(1);

  CursorSplit s = tree.split_at_cursor(Cursor{left[0], 0});
  EXPECT_EQ(s.left_neighbour, std::nullopt);
  EXPECT_EQ(s.insert_index, 0u);
  EXPECT_EQ(s.next, (Cursor{left[0], 0}));
  EXPECT_EQ(s.new_leaf, std::nullopt);

  s = tree.split_at_cursor(Cursor{right.back(), 2});
  EXPECT_EQ(s.next, std::nullopt);
  EXPECT_EQ(s.insert_index, 10u);

  // The end of a node's last element: next is the next node's first leaf,
  // while parent and position still refer to the cursor's node.
  s = tree.split_at_cursor(Cursor{left.back(), 2});
  EXPECT_EQ(s.next, (Cursor{right[0], 0}));
  EXPECT_EQ(s.parent, halves[0].index);
  EXPECT_EQ(s.insert_index, 10u);
  EXPECT_EQ(s.left_neighbour, left[8]);
  EXPECT_EQ(tree.leaf_count(), 20u);

  // Inside an element of a parent with 10 children: cut, parent ends with 11.
  s = tree.split_at_cursor(Cursor{left[3], 1});
  ASSERT_TRUE(s.new_leaf);
  EXPECT_EQ(s.next, (Cursor{*s.new_leaf, 0}));
  EXPECT_EQ(s.left_neighbour, left[2]);
  EXPECT_EQ(s.insert_index, 4u);
  EXPECT_EQ(tree.get_internal(halves[0].index)->children.size(), 11u);
  EXPECT_EQ(*tree.get_elem(left[3]), (Span{1, -4}));
  EXPECT_EQ(*tree.get_elem(*s.new_leaf), (Span{1, -4}));

  // With 11 children the parent splits first (5 stay, 6 move); the result
  // names the half that holds the cursor's leaf.
  s = tree.split_at_cursor(Cursor{left[8], 1});
  EXPECT_EQ(child_counts(tree, tree.root().index), (std::vector<std::size_t>{5, 7, 10}));
  EXPECT_EQ(s.parent, tree.get_leaf(left[8])->parent);
  EXPECT_NE(s.parent, halves[0].index);
  EXPECT_EQ(tree.total_cache(), 40u);
  EXPECT_EQ(check_btree(tree), std::nullopt);
}

TEST(BTreeSplitAtCursorDeathTest, OffsetBeyondElement) {
  SpanTree tree;
  Cursor c = tree.push(Span{3, 7});
  EXPECT_DEATH(tree.split_at_cursor(Cursor{c.leaf, 4}), "elem.rle_len=3 but pos.offset=4 Elem:Span \\{ len: 3, tag: 7 \\}");
}

TEST(BTreeUpdateLeaf, Cases) {
  // Nothing changes.
  {
    SpanTree tree = SpanTree::from_elems(distinct_spans(3));
    UpdateLeafResult r = tree.update_leaf(*tree.first_leaf(), [](Span&) { return LeafUpdate<Span>{}; });
    EXPECT_TRUE(r.leaf_kept);
    EXPECT_TRUE(r.new_leaves.empty());
  }
  // Emptying the only leaf leaves an empty root.
  {
    SpanTree tree;
    LeafIndex only = tree.push(Span{2, 1}).leaf;
    UpdateLeafResult r = tree.update_leaf(only, [](Span& s) {
      s.len = 0;
      return LeafUpdate<Span>{true, Span{5, 5}, std::nullopt};  // dropped with the emptied element
    });
    EXPECT_FALSE(r.leaf_kept);
    EXPECT_TRUE(tree.is_empty());
    EXPECT_EQ(tree.total_cache(), 0u);
    EXPECT_EQ(tree.get_leaf(only), nullptr);
  }
  // Emptying a leaf of a parent of 7 leaves 6 and no repair; of 6, the repair runs.
  for (std::size_t before : {7u, 6u}) {
    SpanTree tree = two_nodes(before, 10);
    tree.update_leaf(*tree.first_leaf(), [](Span& s) {
      s.len = 0;
      return LeafUpdate<Span>{true, std::nullopt, std::nullopt};
    });
    std::vector<std::size_t> want = before == 7 ? std::vector<std::size_t>{6, 10} : std::vector<std::size_t>{7, 8};
    EXPECT_EQ(child_counts(tree, tree.root().index), want) << before;
    EXPECT_EQ(check_btree(tree, kAnyFill), std::nullopt);
  }
}

TEST(BTreeUpdateLeaf, NewElements) {
  auto shrink_to_one = [](std::optional<Span> first, std::optional<Span> second) {
    return [=](Span& s) {
      s.len = 1;
      return LeafUpdate<Span>{true, first, second};
    };
  };
  // One new element that the next leaf of the node can take in front.
  {
    SpanTree tree = SpanTree::from_elems({{2, -1}, {3, 4}});
    LeafIndex next = *tree.last_leaf();
    UpdateLeafResult r = tree.update_leaf(*tree.first_leaf(), shrink_to_one(Span{1, 4}, std::nullopt));
    ASSERT_EQ(r.new_leaves.size(), 1u);
    EXPECT_EQ(r.new_leaves[0], next);
    EXPECT_EQ(elems_of(tree), (std::vector<Span>{{1, -1}, {4, 4}}));
    EXPECT_EQ(tree.total_cache(), 5u);
  }
  // The same at the end of a node: a leaf of its own, although the next
  // node's first leaf could have taken it.
  {
    SpanTree tree = SpanTree::from_elems(distinct_spans(20));
    tree.update_leaf(*tree.first_leaf(), [](Span&) { return LeafUpdate<Span>{}; });
    LeafIndex last_of_first = tree.query_len(9)->cursor.leaf;
    LeafIndex first_of_second = tree.query_len(10)->cursor.leaf;
    const std::int64_t tag = tree.get_elem(first_of_second)->tag;
    UpdateLeafResult r = tree.update_leaf(last_of_first, shrink_to_one(Span{1, tag}, std::nullopt));
    ASSERT_EQ(r.new_leaves.size(), 1u);
    EXPECT_NE(r.new_leaves[0], first_of_second);
    EXPECT_EQ(child_counts(tree, tree.root().index), (std::vector<std::size_t>{11, 10}));
  }
  // Parent of 10 with two new elements is split first; with one, ends at 11;
  // a parent of 11 with one is split first, the new leaf right after.
  struct Case {
    std::size_t count;
    std::size_t new_elems;
    std::vector<std::size_t> after;
  };
  const Case cases[] = {{10, 2, {10, 5, 7}}, {10, 1, {10, 11}}, {11, 1, {10, 5, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << "+" << c.new_elems);
    SpanTree tree = two_nodes(10, c.count);
    std::vector<std::int64_t> before = units_of(tree);
    // The last leaf of the second node, followed by one or two new elements.
    LeafIndex target = *tree.last_leaf();
    const std::int64_t tag = tree.get_elem(target)->tag;
    UpdateLeafResult r = tree.update_leaf(target, [&](Span& s) {
      s.len = 1;
      LeafUpdate<Span> out{true, Span{1, -7000}, std::nullopt};
      if (c.new_elems == 2) out.second = Span{1, -7001};
      return out;
    });
    EXPECT_EQ(child_counts(tree, tree.root().index), c.after);
    EXPECT_EQ(r.new_leaves.size(), c.new_elems);
    before.push_back(-7000);
    if (c.new_elems == 2) before.push_back(-7001);
    EXPECT_EQ(units_of(tree), before);
    EXPECT_EQ(tree.get_elem(target)->tag, tag);
    EXPECT_EQ(tree.get_leaf(r.new_leaves[0])->parent, tree.get_leaf(target)->parent);
    EXPECT_EQ(check_btree(tree, kAnyFill), std::nullopt);
  }
}

TEST(BTreeInsertRun, MergesInsideTheRun) {
  struct Case {
    const char* name;
    std::vector<Span> run;
    std::vector<Span> inserted;
  };
  const Case cases[] = {
      {"A+B, C, D+E", {{1, 1}, {2, 1}, {1, -3}, {1, 2}, {3, 2}}, {{3, 1}, {1, -3}, {4, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanTree tree = SpanTree::from_elems({{2, -1}, {2, -2}});
    tree.insert_many_by_cursor(tree.query_len(2)->cursor, c.run);
    std::vector<Span> want{{2, -1}};
    want.insert(want.end(), c.inserted.begin(), c.inserted.end());
    want.push_back({2, -2});
    EXPECT_EQ(elems_of(tree), want);
    EXPECT_EQ(check_btree(tree, kAnyFill), std::nullopt);
  }
}

TEST(BTreeInsertRun, FrontMergesIntoTheElementBefore) {
  struct Case {
    const char* name;
    std::uint64_t at;
    std::vector<std::int64_t> units;
  };
  // Tree: [2 x tag 1][2 x tag -2]; run: tag 1, tag -3, tag -4 (one unit each).
  const Case cases[] = {
      {"at a boundary", 2, {1, 1, 1, -3, -4, -2, -2}},
      {"inside an element", 1, {1, 1, -3, -4, 1, -2, -2}},
      {"at the end of the tree", 4, {1, 1, -2, -2, 1, -3, -4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanTree tree = SpanTree::from_elems({{2, 1}, {2, -2}});
    tree.insert_many_by_cursor(tree.query_len(c.at)->cursor, {{1, 1}, {1, -3}, {1, -4}});
    EXPECT_EQ(units_of(tree), c.units);
    EXPECT_EQ(check_btree(tree, kAnyFill), std::nullopt);
  }
  // The element before the end of the tree takes the front of the run, and
  // the rest follows it, not its old end.
  SpanTree tree = SpanTree::from_elems({{2, 1}});
  tree.insert_many_by_cursor(tree.end_cursor(), {{1, 1}, {1, -3}, {1, -4}});
  EXPECT_EQ(units_of(tree), (std::vector<std::int64_t>{1, 1, 1, -3, -4}));
}

TEST(BTreeInsertRun, EmptyAndSingle) {
  SpanTree tree = SpanTree::from_elems({{2, -1}});
  tree.insert_many_by_cursor(std::nullopt, {});
  tree.insert_many_by_cursor(tree.end_cursor(), {});
  EXPECT_EQ(tree.leaf_count(), 1u);
  tree.insert_many_by_cursor(std::nullopt, {{1, -2}});  // one element is pushed, also on a non-empty tree
  EXPECT_EQ(elems_of(tree), (std::vector<Span>{{2, -1}, {1, -2}}));
  EXPECT_DEATH(tree.insert_many_by_cursor(std::nullopt, {{1, -3}, {1, -4}}),
               "Cursor must be provided when tree is not empty");
}

TEST(BTreeUpdateRange, Boundaries) {
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::vector<Span> after;
    std::size_t cuts;
  };
  // Elements of 4: tags -1, -2, -3; the update sets tag 9 (the walk merges
  // no elements, also equal ones).
  const Case cases[] = {
      {"inside one element", 1, 3, {{1, -1}, {2, 9}, {1, -1}, {4, -2}, {4, -3}}, 2},
      {"equal inside one element", 2, 2, {{2, -1}, {2, -1}, {4, -2}, {4, -3}}, 1},
      {"from a boundary to the end", 4, 12, {{4, -1}, {4, 9}, {4, 9}}, 0},
      {"from inside to the end", 6, 12, {{4, -1}, {2, -2}, {2, 9}, {4, 9}}, 1},
      {"at the end of the tree", 12, 12, {{4, -1}, {4, -2}, {4, -3}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanTree tree = SpanTree::from_elems(distinct_spans(3, 4));
    auto made = tree.update_range(tree.query_len(c.start)->cursor, tree.query_len(c.end)->cursor, [](Span& s) {
      s.tag = 9;
      return std::optional<std::uint64_t>{};
    });
    EXPECT_EQ(elems_of(tree), c.after);
    EXPECT_EQ(made.size(), c.cuts);
    for (LeafIndex l : made) EXPECT_NE(tree.get_leaf(l), nullptr);
    EXPECT_EQ(tree.total_cache(), 12u);
  }
  // Emptied elements go; the rest of the range is walked.
  SpanTree tree = SpanTree::from_elems(distinct_spans(40, 2));
  tree.update_range(tree.query_len(3)->cursor, tree.query_len(71)->cursor, [](Span& s) {
    std::uint64_t old = s.len;
    s.len = 0;
    return std::optional<std::uint64_t>{wrapping_sub<std::uint64_t>(0, old)};
  });
  EXPECT_EQ(tree.total_cache(), 12u);
  EXPECT_EQ(lens_of(tree), (std::vector<std::uint64_t>{2, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(check_btree(tree, kAnyFill), std::nullopt);
}

TEST(BTreeBatchUpdate, CutsAndPieces) {
  // f(s, arg) = tag * 10 + arg tells the order in which arguments applied.
  const auto apply = [](Span& s, const std::int64_t& arg) { s.tag = s.tag * 10 + arg; };
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // with args 1, 2, ...
    std::vector<Span> after;
    std::size_t pieces;
  };
  const Case cases[] = {
      {"[0,3) and [2,5)", {{0, 3}, {2, 5}}, {{2, -9}, {1, -88}, {2, -8}}, 2},
      {"[0,2) and [3,5)", {{0, 2}, {3, 5}}, {{2, -9}, {1, -1}, {2, -8}}, 2},
      {"one update of the whole element", {{0, 5}}, {{5, -9}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanTree tree = SpanTree::from_elems({{5, -1}});
    std::vector<BatchUpdate<std::int64_t>> updates;
    std::int64_t arg = 1;
    for (auto [s, e] : c.ranges) updates.push_back({*tree.first_leaf(), s, e, arg++});
    std::vector<LeafIndex> made = tree.batch_update(updates, apply);
    EXPECT_EQ(elems_of(tree), c.after);
    ASSERT_EQ(made.size(), c.pieces);
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(*tree.get_elem(made[i]), c.after[i + 1]);
    EXPECT_EQ(check_btree(tree), std::nullopt);
  }
  // A shared boundary cuts once, and a piece that its element can take merges
  // back into it: the result names that element's leaf.
  SpanTree tree = SpanTree::from_elems({{5, 0}, {1, -5}});
  LeafIndex first = *tree.first_leaf();
  std::vector<LeafIndex> made =
      tree.batch_update(std::vector<BatchUpdate<std::int64_t>>{{first, 0, 2, 1}, {first, 2, 5, 1}},
                        [](Span& s, const std::int64_t& add) { s.tag += add; });
  EXPECT_EQ(made, std::vector<LeafIndex>{first});
  EXPECT_EQ(elems_of(tree), (std::vector<Span>{{5, 1}, {1, -5}}));
  // No updates: nothing changes, the total is recomputed.
  EXPECT_TRUE(tree.batch_update(std::vector<BatchUpdate<std::int64_t>>{}, apply).empty());
  EXPECT_EQ(tree.total_cache(), 6u);
}

TEST(BTreeBatchUpdate, ResetMarksClearsTheTotalToo) {
  BTree<MarkKind> tree;
  for (int i = 0; i < 200; ++i) tree.push(Marked{2, 1, i % 7 == 0});
  ASSERT_EQ(tree.total_cache().changed_num, 29);
  int cleared = 0;
  tree.reset_changed_marks([](MarkCache& c) -> std::int32_t& { return c.changed_num; },
                           [&](Marked& m) {
                             cleared += m.marked ? 1 : 0;
                             m.marked = false;
                           });
  EXPECT_EQ(cleared, 29);
  EXPECT_EQ(tree.total_cache().changed_num, 0);
  EXPECT_EQ(check_btree(tree), std::nullopt);
}

TEST(BTreeDrain, Ranges) {
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::vector<Span> yielded;
    std::vector<Span> after;
  };
  // Elements of 4: tags -1, -2, -3.
  const Case cases[] = {
      {"inside one element", 1, 3, {{2, -1}}, {{1, -1}, {1, -1}, {4, -2}, {4, -3}}},
      {"empty, inside one element", 2, 2, {}, {{2, -1}, {2, -1}, {4, -2}, {4, -3}}},
      {"everything", 0, 12, {{4, -1}, {4, -2}, {4, -3}}, {}},
      {"ending at an element's start", 2, 8, {{2, -1}, {4, -2}}, {{2, -1}, {4, -3}}},
      {"to the end", 6, 12, {{2, -2}, {4, -3}}, {{4, -1}, {2, -2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanTree tree = SpanTree::from_elems(distinct_spans(3, 4));
    std::vector<Span> yielded;
    {
      auto d = tree.drain(tree.query_len(c.start), tree.query_len(c.end));
      ASSERT_TRUE(d.has_value());
      while (std::optional<Span> s = d->next()) yielded.push_back(*s);
      EXPECT_EQ(d->next(), std::nullopt);
    }
    EXPECT_EQ(yielded, c.yielded);
    EXPECT_EQ(elems_of(tree), c.after);
    EXPECT_EQ(check_btree(tree, kAnyFill), std::nullopt);
  }
}

TEST(BTreeDrain, DroppedWithoutTakingRemovesTheRange) {
  // Across several levels, from inside an element to inside another.
  SpanTree tree = SpanTree::from_elems(distinct_spans(1000, 2));
  { auto d = tree.drain(tree.query_len(301), tree.query_len(1701)); }
  EXPECT_EQ(tree.total_cache(), 600u);
  std::vector<std::uint64_t> lens = lens_of(tree);
  EXPECT_EQ(lens.size(), 301u);
  EXPECT_EQ(lens[150], 1u);
  EXPECT_EQ(lens[151], 1u);
  EXPECT_EQ(check_btree(tree, kAnyFill), std::nullopt);
  // Everything: the root is left without children.
  { auto d = tree.drain(tree.query_len(0), tree.query_len(600)); }
  EXPECT_TRUE(tree.is_empty());
  EXPECT_EQ(tree.total_cache(), 0u);
  EXPECT_EQ(tree.internal_node_count(), 1u);
  // An empty tree gives an empty drain.
  auto d = tree.drain(tree.query_len(0), tree.query_len(0));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->next(), std::nullopt);
}

TEST(BTreeDrain, PositionsFromOutsideAreChecked) {
  SpanTree tree = SpanTree::from_elems(distinct_spans(3, 4));
  auto past = tree.drain(tree.query_len(2), tree.query_len(20));
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().get_if<QuibError::OutOfBound>());
  auto reversed = tree.drain(tree.query_len(9), tree.query_len(2));
  ASSERT_FALSE(reversed.has_value());
  EXPECT_EQ(elems_of(tree), distinct_spans(3, 4));
}

}  // namespace
}  // namespace quib::btree_test
