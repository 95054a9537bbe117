// Reading the tree: finders, navigation, cursor order, iteration, range
// walks, and the element interface's defaults.
#include <gtest/gtest.h>

#include "engine/btree/counter_range_iter.h"
#include "tests/engine/btree/test_kinds.h"

namespace quib::btree_test {
namespace {

// Runs a finder by hand on two elements of lengths 3 and 4 and checks both the result and what the
// query leaves in the finder. The finder is changed in place: left counts down as elements are
// passed.
TEST(BTreeQuery, LengthFinder) {
  SpanTree tree = SpanTree::from_elems({{3, -1}, {4, -2}});
  const LeafIndex first = *tree.first_leaf();
  const LeafIndex second = *tree.last_leaf();
  struct Case {
    std::uint64_t target;
    QueryResult want;
  };
  // Target 3 uses up the first element and lands on offset 0 of the second. Target 7 equals the
  // total and target 9 exceeds it; both stay in the last element, not found, with offsets 7 - 3 =
  // 4 and 9 - 3 = 6, which is not clamped to the length.
  const Case cases[] = {
      {0, {{first, 0}, true}},
      {3, {{second, 0}, true}},
      {7, {{second, 4}, false}},
      {9, {{second, 6}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    LengthFinder<SpanKind> finder(c.target);
    EXPECT_EQ(tree.query(finder), c.want);
    EXPECT_EQ(finder.left, c.want.cursor.offset);
    EXPECT_EQ(finder.leaf_parent, std::nullopt) << "the root holds the leaves";
    // The index of the leaf among its parent's children, here 0 or 1.
    EXPECT_EQ(finder.position, c.want.cursor.leaf == first ? 0 : 1);
  }
  // An empty tree hands the finder back as it was made.
  SpanTree empty;
  LengthFinder<SpanKind> finder(5);
  EXPECT_EQ(empty.query(finder), std::nullopt);
  EXPECT_EQ(finder.left, 5u);
}

TEST(BTreeQuery, ZeroLengthElements) {
  // Reached only at the very end: a strict query passes a child of length 0
  // unless it is the last.
  BTree<MarkKind> tree;
  tree.push(Marked{2});
  LeafIndex middle = tree.push(Marked{0}).leaf;
  tree.push(Marked{2});
  LeafIndex last = tree.push(Marked{0}).leaf;
  // Position 2 uses up the first element, passes the empty one with nothing left to count, and
  // lands on offset 0 of the third.
  for (std::uint64_t p = 0; p < 4; ++p) EXPECT_NE(tree.query_len(p)->cursor.leaf, middle);
  // Four units are used up by the elements before it, so the query ends in the last child although
  // that is empty. Position 6 ends there too, and its offset 2 is more than the length 0.
  EXPECT_EQ(tree.query_len(4)->cursor, (Cursor{last, 0}));
  EXPECT_EQ(tree.query_len(6)->cursor, (Cursor{last, 2}));
}

TEST(BTreeQuery, QueryRange) {
  SpanTree empty;
  EXPECT_EQ(empty.query_range(0, 3), std::nullopt);
  SpanTree tree = SpanTree::from_elems({{3, -1}, {4, -2}});
  // An end beyond the 7 units still gives a result; only its found flag tells that 50 was out of
  // reach. No result at all means an empty tree.
  auto r = tree.query_range(1, 50);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first.found);
  EXPECT_FALSE(r->second.found);
}

TEST(BTreeNavigate, SiblingsPositionsAndOrder) {
  SpanTree tree = SpanTree::from_elems(distinct_spans(300, 2));  // three levels
  std::vector<LeafIndex> leaves;
  // Each element has length 2, so leaves[i] is the element that starts at position 2 * i. The
  // checks below rely on this numbering.
  for (std::uint64_t p = 0; p < 600; p += 2) leaves.push_back(tree.query_len(p)->cursor.leaf);
  EXPECT_EQ(tree.path_from_root(tree.root()).size(), 1u);
  // A path counts both ends: three levels of internal nodes plus the leaf.
  EXPECT_EQ(tree.path_from_root(NodeIndex::leaf(leaves[0])).size(), 4u);
  EXPECT_EQ(tree.prev_sibling(NodeIndex::leaf(leaves.front())), std::nullopt);
  EXPECT_EQ(tree.next_sibling(NodeIndex::leaf(leaves.back())), std::nullopt);
  EXPECT_EQ(tree.next_sibling(tree.root()), std::nullopt);
  // Walks every neighbouring pair in both directions, so links that cross from one parent to
  // another are covered along with those inside a node.
  for (std::size_t i = 0; i + 1 < leaves.size(); ++i) {
    ASSERT_EQ(tree.next_sibling(NodeIndex::leaf(leaves[i])), NodeIndex::leaf(leaves[i + 1])) << i;
    ASSERT_EQ(tree.prev_sibling(NodeIndex::leaf(leaves[i + 1])), NodeIndex::leaf(leaves[i])) << i;
  }
  for (std::size_t i : {0u, 9u, 10u, 99u, 100u, 299u}) {
    std::uint64_t pos = 0;
    tree.leaf_position(leaves[i], pos, [](std::uint64_t& c, const std::uint64_t& x) { c += x; });
    EXPECT_EQ(pos, 2 * i);
  }
  // Offsets decide only within one leaf. Between leaves the order of the leaves decides, so offset
  // 0 of leaf 7 comes after offset 1 of leaf 3.
  EXPECT_EQ(tree.compare_cursors(Cursor{leaves[5], 0}, Cursor{leaves[5], 1}), CursorOrder::kLess);
  EXPECT_EQ(tree.compare_cursors(Cursor{leaves[5], 1}, Cursor{leaves[5], 1}), CursorOrder::kEqual);
  EXPECT_EQ(tree.compare_cursors(Cursor{leaves[7], 0}, Cursor{leaves[3], 1}), CursorOrder::kGreater);
  EXPECT_EQ(tree.compare_cursors(Cursor{leaves[9], 1}, Cursor{leaves[10], 0}), CursorOrder::kLess);
  EXPECT_EQ(tree.compare_cursors(Cursor{leaves[250], 0}, Cursor{leaves[99], 0}), CursorOrder::kGreater);
  // The end cursor sits behind the last unit, at offset 2 of a leaf of length 2, whereas next_leaf
  // gives the start of a leaf.
  EXPECT_EQ(tree.end_cursor(), (Cursor{leaves.back(), 2}));
  EXPECT_EQ(tree.next_leaf(leaves[99]), (Cursor{leaves[100], 0}));
}

TEST(BTreeNavigate, AdvanceCursorSkipsEmptyElements) {
  BTree<MarkKind> tree;
  for (std::uint64_t len : {2, 0, 0, 1}) tree.push(Marked{len});
  for (int i = 0; i < 20; ++i) tree.push(Marked{1});  // the next elements lie in other nodes
  LeafIndex first = *tree.first_leaf();
  Cursor c{first, 0};
  // From offset 0 of the element of length 2 the cursor first moves to offset 1. The next step
  // leaves the element and passes both empty ones, to reach the element of length 1.
  EXPECT_EQ(tree.advance_cursor(c), (Cursor{first, 1}));
  std::optional<Cursor> next = tree.advance_cursor(c);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->offset, 0u);
  EXPECT_EQ(tree.get_elem(next->leaf)->len, 1u);
  // The cursor passed in is moved as well as returned, which is what lets the loop below run on c
  // alone.
  EXPECT_EQ(c, *next);
  std::size_t steps = 0;
  while (tree.advance_cursor(c)) ++steps;
  // One step for each of the 20 later elements. The cursor stops on the last unit and never takes
  // the position behind it.
  EXPECT_EQ(steps, 20u);
}

TEST(BTreeNavigate, AdvancePath) {
  SpanTree tree = SpanTree::from_elems(distinct_spans(25));
  IdxPath root_only = tree.path_from_root(tree.root());
  // The root has no sibling and no parent to climb to, so there is nowhere to advance.
  EXPECT_FALSE(tree.advance_path(root_only));
  IdxPath last = tree.path_from_root(NodeIndex::leaf(*tree.last_leaf()));
  const IdxPath copy = last;
  // The last leaf has no successor on any level. The path is compared with a copy because a search
  // that climbs and then fails could leave it half changed.
  EXPECT_FALSE(tree.advance_path(last));
  EXPECT_EQ(last, copy) << "a failed advance leaves the path as it was";
}

TEST(BTreeIter, YieldsEveryElementOnce) {
  for (std::size_t n : {0u, 1u, 10u, 11u, 1000u}) {
    SCOPED_TRACE(n);
    SpanTree tree = SpanTree::from_elems(distinct_spans(n));
    EXPECT_EQ(elems_of(tree), distinct_spans(n));
    auto it = tree.iter();
    for (std::size_t i = 0; i < n; ++i) ASSERT_NE(it.next(), nullptr);
    EXPECT_EQ(it.next(), nullptr);
    // Asked a second time on purpose: an iterator at its end must stay there.
    EXPECT_EQ(it.next(), nullptr);
  }
}

TEST(BTreeIter, RangeBounds) {
  // Three elements of 4 under one root, and a tree of 40 across nodes.
  SpanTree tree = SpanTree::from_elems(distinct_spans(3, 4));
  const LeafIndex a = *tree.first_leaf();
  const LeafIndex c = *tree.last_leaf();
  const LeafIndex b = tree.query_len(4)->cursor.leaf;
  // An offset is set only where the range starts or ends within that walk; elements wholly inside
  // have neither.
  struct Want {
    LeafIndex leaf;
    std::optional<std::uint64_t> start, end;
  };
  struct Case {
    const char* name;
    Bound start, end;
    std::vector<Want> items;
  };
  // The elements are a, b and c, 4 units each. An excluded end at offset 0 of c leaves c out,
  // while an included one yields it with end 0. With the end before the start, the walk never
  // meets its end and runs to the last element with no end offset, so callers must order the
  // bounds.
  const Case cases[] = {
      {"one leaf", Bound::included({b, 1}), Bound::included({b, 3}), {{b, 1, 3}}},
      {"excluded end at offset 0", Bound::included({a, 2}), Bound::excluded({c, 0}), {{a, 2, {}}, {b, {}, {}}}},
      {"included end at offset 0", Bound::included({a, 2}), Bound::included({c, 0}),
       {{a, 2, {}}, {b, {}, {}}, {c, {}, 0}}},
      {"unbounded", Bound::unbounded(), Bound::unbounded(), {{a, 0, {}}, {b, {}, {}}, {c, {}, 4}}},
      {"end before start", Bound::included({b, 1}), Bound::included({a, 1}), {{b, 1, {}}, {c, {}, {}}}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto walk = tree.iter_range(cs.start, cs.end);
    std::vector<SpanTree::RangeElement> got;
    while (auto e = walk.next()) got.push_back(*e);
    ASSERT_EQ(got.size(), cs.items.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].leaf(), cs.items[i].leaf) << i;
      EXPECT_EQ(got[i].start, cs.items[i].start) << i;
      EXPECT_EQ(got[i].end, cs.items[i].end) << i;
      // Checked after the walk has finished, so a yielded path must not change when the walk moves
      // on.
      EXPECT_EQ(got[i].path, tree.path_from_root(NodeIndex::leaf(cs.items[i].leaf))) << "the path stays as yielded";
    }
  }
  // An unbounded end counts as inclusive. An excluded end does not, even at an offset past the
  // start of its leaf.
  EXPECT_TRUE(tree.iter_range(Bound::included({a, 0}), Bound::unbounded()).leaves().end_inclusive());
  EXPECT_FALSE(tree.iter_range(Bound::included({a, 0}), Bound::excluded({c, 1})).leaves().end_inclusive());
}

TEST(BTreeIter, CounterRangeClips) {
  // Elements covering counters 0..5, 5..10, 10..15; the range 3..12.
  SpanTree tree = SpanTree::from_elems(distinct_spans(3, 5));
  using Iter = CounterRangeIter<SpanKind, std::uint64_t>;
  // The walk starts at the first element, before counter 3, so the iterator has to clip the front
  // itself: 0..5 becomes 3..5, and at the back 10..15 becomes 10..12.
  auto make = [&] { return Iter(77, tree.iter_range_from(Cursor{*tree.first_leaf(), 0}), 0, 3, 12); };
  Iter it = make();
  std::vector<std::pair<std::int32_t, std::int32_t>> got;
  while (auto item = it.next()) {
    EXPECT_EQ(item->owner, 77u);
    got.emplace_back(item->start, item->end);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::int32_t, std::int32_t>>{{3, 5}, {5, 10}, {10, 12}}));
  EXPECT_EQ(it.next(), std::nullopt);
  Iter second = make();
  // nth counts from 0, so nth(1) drops 3..5 and returns the whole middle element.
  auto item = second.nth(1);
  ASSERT_TRUE(item);
  EXPECT_EQ(std::pair(item->start, item->end), std::pair(5, 10));
  Iter short_walk = make();
  // Returns the number of steps that could not be taken: 5 asked, 3 made, 2 left.
  EXPECT_EQ(short_walk.advance_by(5), 2u) << "three clips, then the walk ends";
}

TEST(BTreeElement, WrappingCaches) {
  // Two lengths of 2^31 - 1 sum to -2 in a signed 32-bit cache, computed
  // without signed overflow.
  BTree<MarkKind> tree;
  tree.push(Marked{2147483647});
  tree.push(Marked{2147483647});
  EXPECT_EQ(tree.total_cache().len, -2);
  EXPECT_EQ(check_btree(tree), std::nullopt);
  // The smallest value is written as a subtraction because 2147483648 does not fit in 32 signed
  // bits, so negating it would not be a 32-bit expression.
  EXPECT_EQ(wrapping_add<std::int32_t>(2147483647, 1), -2147483647 - 1);
  EXPECT_EQ(wrapping_sub<std::int32_t>(-2147483647 - 1, 1), 2147483647);
}

TEST(BTreeElement, CacheWithoutDifferences) {
  // Key ranges cannot be subtracted: every refresh recomputes them.
  BTree<KeyKind> tree;
  // Keys are the even numbers 0 to 398, so each removal at an end moves the range by a known
  // amount.
  for (int k = 0; k < 200; ++k) tree.push(Key{k * 2});
  ASSERT_EQ(tree.total_cache().range, (std::pair{0, 398}));
  tree.insert_at_cursor(Cursor{*tree.first_leaf(), 0}, Key{-5});
  EXPECT_EQ(tree.total_cache().range, (std::pair{-5, 398}));
  EXPECT_EQ(check_btree(tree), std::nullopt);
  // Removing 398 and -5 has to shrink the range at both ends. That cannot be worked out from the
  // old range and the removed key; it takes the keys that remain.
  tree.remove_leaf(*tree.last_leaf());
  tree.remove_leaf(*tree.first_leaf());
  EXPECT_EQ(tree.total_cache().range, (std::pair{0, 396}));
  EXPECT_EQ(tree.total_cache().len, 199u);
  // Removes keys 0 to 298, which leaves 49 elements from 300 to 396 and makes the tree shrink on
  // one side.
  for (int i = 0; i < 150; ++i) tree.remove_leaf(*tree.first_leaf());
  EXPECT_EQ(tree.total_cache().range, (std::pair{300, 396}));
  EXPECT_EQ(check_btree(tree), std::nullopt);
}

TEST(BTreeElement, DebugForms) {
  SpanTree tree;
  tree.push(Span{5, -1});
  const auto& child = tree.get_internal(tree.root().index)->children[0];
  // The cache of 5 is the span's length, and the first leaf of a new tree has slot 0 and
  // generation 1. The text must match exactly, so a change in the printed form has to be made here
  // too.
  EXPECT_EQ(debug_string(child), "Child { index: Leaf(Index { slot: 0, generation: Generation(1) }), cache: 5 }");
  EXPECT_EQ(debug_string(Idx{NodeIndex::internal(Index{4, Generation{2}}), 2}),
            "Idx { arena: Internal(Index { slot: 4, generation: Generation(2) }), arr: 2 }");
  EXPECT_EQ(debug_string(LeafIndex{Index{0, Generation{1}}}), "LeafIndex(Index { slot: 0, generation: Generation(1) })");
}

TEST(BTreeElementDeathTest, WrongNodeKind) {
  // The call runs in a child process that must die, and the text is matched against its error
  // output.
  EXPECT_DEATH(NodeIndex::internal(Index{}).unwrap_leaf(), "unwrap_leaf on internal node");
  EXPECT_DEATH(NodeIndex::leaf(Index{}).unwrap_internal(), "unwrap_internal on leaf node");
}

TEST(BTreeElement, StaleLeafFindsNothing) {
  SpanTree tree;
  LeafIndex old = tree.push(Span{1, -1}).leaf;
  EXPECT_EQ(tree.remove_leaf(old), (Span{1, -1}));
  LeafIndex reused = tree.push(Span{1, -2}).leaf;
  // The slot is used again, so only the generation tells the old handle from the new one. Without
  // that check the old handle would reach the new element.
  EXPECT_EQ(reused.index.slot, old.index.slot);
  EXPECT_EQ(tree.get_leaf(old), nullptr);
  EXPECT_EQ(tree.remove_leaf(old), std::nullopt);
  // The failed removal must not have taken the element that now holds the slot.
  EXPECT_EQ(tree.leaf_count(), 1u);
}

}  // namespace
}  // namespace quib::btree_test
