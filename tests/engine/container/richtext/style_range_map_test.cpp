/*
 * Checks how runs of styles are cut, joined and dropped as ranges are annotated, lengths are
 * inserted or deleted and a style is removed, and what lookups by position then return. The tests
 * build ops with op(), apply them to a StyleRangeMap over half-open ranges, and often compare the
 * runs, flattened to (length, styled) pairs, with a list. The merge rule itself is tested one
 * layer down, on a bare BTree of the same run elements.
 */
#include "engine/container/richtext/style_range_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace quib {
namespace {

// The Lamport value doubles as the counter, so ops from one peer need different Lamports to have
// different ids, and ops with equal Lamports need different peers.
StyleOpRef op(std::string_view key, QuibValue value, Lamport lamport = 1, PeerID peer = 1) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, peer, static_cast<Counter>(lamport), InternalString(key), std::move(value), TextStyleInfo{0x84}});
}

// The runs as (length, whether styled), leaving out the style-less tail
// that runs to the map's end.
std::vector<std::pair<std::uint64_t, bool>> runs(const StyleRangeMap& map) {
  std::vector<std::pair<std::uint64_t, bool>> out;
  auto it = map.runs();
  while (const StyleRangeElem* e = it.next()) out.emplace_back(e->len, !e->styles.empty());
  // The tail is recognised by being plain and longer than 2^40, so a short plain run at the end
  // stays in the list.
  if (!out.empty() && !out.back().second && out.back().first > (std::uint64_t{1} << 40)) out.pop_back();
  return out;
}

// The runs' own merge rule: equal styles merge, and so does an empty run
// after any run, whose styles then cover nothing.
TEST(StyleRangeMap, RunsMergeWhenStylesAreEqualOrTheFollowingRunIsEmpty) {
  Styles bold;
  bold.insert(op("bold", QuibValue::from_bool(true)));
  struct Case {
    const char* name;
    std::vector<StyleRangeElem> pushed;
    std::vector<std::pair<std::uint64_t, bool>> want;  // (length, styled)
  };
  // The order of the pair matters: an empty run is absorbed by the run before it, but an empty run
  // that comes first stays a run of length 0.
  const std::vector<Case> cases = {
      {"equal styles", {{bold, 2}, {bold, 3}}, {{5, true}}},
      {"an empty run after a styled one", {{bold, 2}, {Styles(), 0}}, {{2, true}}},
      {"an empty styled run after a plain one", {{Styles(), 2}, {bold, 0}}, {{2, false}}},
      {"different styles stay apart", {{bold, 2}, {Styles(), 1}}, {{2, true}, {1, false}}},
      {"an empty run first is its own run", {{Styles(), 0}, {bold, 2}}, {{0, false}, {2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BTree<StyleRangeKind> tree;
    for (const StyleRangeElem& e : c.pushed) tree.push(e);
    std::vector<std::pair<std::uint64_t, bool>> got;
    for (const StyleRangeElem& e : tree.iter()) got.emplace_back(e.len, !e.styles.empty());
    EXPECT_EQ(got, c.want);
  }
  // Merging works at the front too: the run of 1 joins the run of 2, so there is still one leaf,
  // and the cursor points to offset 0, where the prepended part now begins.
  BTree<StyleRangeKind> tree;
  tree.push(StyleRangeElem{bold, 2});
  Cursor at = tree.prepend(StyleRangeElem{bold, 1});
  EXPECT_EQ(at.offset, 0u);
  EXPECT_EQ(tree.leaf_count(), 1u);
}

TEST(StyleRangeMap, NothingChangesBeforeTheFirstAnnotation) {
  StyleRangeMap map;
  // With no annotation yet, lengths are not tracked: inserting 5 and deleting 10 leave the single
  // run at exactly kInitialLen.
  EXPECT_TRUE(map.insert(3, 5).empty());
  map.delete_range(0, 10);
  auto it = map.runs();
  const StyleRangeElem* only = it.next();
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->len, StyleRangeMap::kInitialLen);
  EXPECT_EQ(it.next(), nullptr);
  EXPECT_FALSE(map.range_has_style_key(0, 5, "bold"));
}

TEST(StyleRangeMap, InsertsInsideARunJoinItAndAtItsEdgesStayOutside) {
  struct Case {
    std::uint64_t pos;
    std::vector<std::pair<std::uint64_t, bool>> runs;
    bool styled;
  };
  // Annotating [1, 5) gives a plain 1, a styled 4 and the plain tail. Inserting 2 at 3 makes the
  // styled run 6; at 1 or 0 the plain run grows to 3; at 5 the tail grows, which runs() leaves
  // out, so the list looks unchanged.
  const Case cases[] = {
      {3, {{1, false}, {6, true}}, true},
      {5, {{1, false}, {4, true}}, false},  // the right neighbour has no styles (joins the tail)
      {1, {{3, false}, {4, true}}, false},  // the left neighbour has no styles
      {0, {{3, false}, {4, true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    StyleRangeMap map;
    map.annotate(1, 5, op("bold", QuibValue::from_bool(true)));
    EXPECT_EQ(map.insert(c.pos, 2).empty(), !c.styled);
    EXPECT_EQ(runs(map), c.runs);
  }
}

TEST(StyleRangeMap, TheGreatestOpOfAKeyWins) {
  struct Case {
    const char* name;
    std::vector<StyleOpRef> ops;
    QuibValue winner;
  };
  // The first row applies the winner first and the second applies it last, so the order of
  // application cannot decide. An unmark is an op with a null value and competes like the others.
  const Case cases[] = {
      {"later Lamport", {op("link", QuibValue::from_string("b"), 2, 1), op("link", QuibValue::from_string("a"), 1, 9)},
       QuibValue::from_string("b")},
      {"equal Lamport, greater peer",
       {op("link", QuibValue::from_string("b"), 3, 2), op("link", QuibValue::from_string("a"), 3, 7)},
       QuibValue::from_string("a")},
      {"a later unmark", {op("bold", QuibValue::from_bool(true), 1), op("bold", QuibValue::null(), 2)},
       QuibValue::null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StyleRangeMap map;
    for (const StyleOpRef& o : c.ops) map.annotate(0, 4, o);
    const Styles* styles = map.get_styles_of_range(1, 3);
    ASSERT_NE(styles, nullptr);
    // The losing op stays in the set beside the winner; to_text_meta() is what reduces the key to
    // one value.
    EXPECT_EQ(styles->get(c.ops[0]->key.as_str())->size(), 2u);
    StyleMeta meta = styles->to_text_meta();
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta.begin()->second.value, c.winner);
    EXPECT_TRUE(style_set_contains(*styles, c.ops[0]->key.as_str(), c.winner));
  }
}

TEST(StyleRangeMap, Queries) {
  StyleRangeMap map;
  StyleOpRef bold = op("bold", QuibValue::from_bool(true));
  map.annotate(1, 5, bold);

  // An empty range holds no key even inside a styled run. Otherwise one shared position is enough:
  // [0, 2) meets [1, 5) at 1, while [5, 9) starts at its excluded end.
  EXPECT_FALSE(map.range_has_style_key(3, 3, "bold"));
  EXPECT_TRUE(map.range_has_style_key(0, 2, "bold"));
  EXPECT_FALSE(map.range_has_style_key(5, 9, "bold"));
  EXPECT_NE(map.get_styles_of_range(1, 5), nullptr);
  EXPECT_EQ(map.get_styles_of_range(0, 2), nullptr);  // spans two runs

  // These answers agree with what insert() returns: styles strictly inside the run, none at its
  // end.
  EXPECT_TRUE(map.get_styles_for_insert(0).empty());
  EXPECT_EQ(map.get_styles_for_insert(3).size(), 1u);
  EXPECT_TRUE(map.get_styles_for_insert(5).empty());

  std::vector<std::pair<std::uint64_t, std::uint64_t>> styled;
  auto it = map.styled_ranges();
  while (auto r = it.next()) styled.emplace_back(r->start, r->end);
  EXPECT_EQ(styled, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 5}}));
}

TEST(StyleRangeMap, RemovingAStyleWalksBackOverTheRunsHoldingIt) {
  StyleRangeMap map;
  StyleOpRef bold = op("bold", QuibValue::from_bool(true), 1);
  map.annotate(1, 5, bold);
  // Position 4 lies in the styled run, and the result is the start of the leftmost run that lost
  // the op.
  EXPECT_EQ(map.remove_style(*bold, 4), 1u);  // not the style-less [0, 1) before it
  // The emptied run is not merged with its plain neighbours; joined to the first, the list would
  // read {5, false}.
  EXPECT_EQ(runs(map), (std::vector<std::pair<std::uint64_t, bool>>{{1, false}, {4, false}}));

  // Split into two runs by a second op over [3, 5): both runs lose bold.
  StyleRangeMap split;
  StyleOpRef link = op("link", QuibValue::from_string("u"), 2);
  split.annotate(1, 5, bold);
  split.annotate(3, 5, link);
  // The runs are [1, 3) with bold and [3, 5) with bold and link. The walk goes from the second
  // back to the first, hence 1.
  EXPECT_EQ(split.remove_style(*bold, 4), 1u);
  const Styles* head = split.get_styles_of_range(1, 3);
  // Null would mean that the range spans several runs; a single plain run gives a pointer to an
  // empty set.
  ASSERT_NE(head, nullptr);
  EXPECT_TRUE(head->empty());
  const Styles* tail = split.get_styles_of_range(3, 5);
  ASSERT_NE(tail, nullptr);
  EXPECT_FALSE(tail->has_key("bold"));
  EXPECT_TRUE(tail->has_key("link"));
}

TEST(StyleRangeMap, DeletesShrinkOrDropRuns) {
  StyleRangeMap map;
  map.annotate(2, 6, op("bold", QuibValue::from_bool(true)));
  map.delete_range(3, 4);  // inside the run
  EXPECT_EQ(runs(map), (std::vector<std::pair<std::uint64_t, bool>>{{2, false}, {3, true}}));
  // Takes 1 from the plain run, the whole styled run, now [2, 5), and 1 from the tail.
  map.delete_range(1, 6);  // across runs
  EXPECT_FALSE(map.styled_ranges().next().has_value());
  EXPECT_FALSE(map.range_has_style_key(0, 10, "bold"));
  // This stays true after the last styled run is gone, so it does not tell whether styles remain.
  EXPECT_TRUE(map.has_any_style());
}

}  // namespace
}  // namespace quib
