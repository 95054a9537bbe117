/*
 * Checks the text forms of the state diff types and the iterator that turns stored runs into
 * counter spans. A run holds only a leaf and a length, so InsertRunIter adds up lengths from a
 * base counter to place each run, then cuts it to the requested range. Runs left empty by the cut
 * are skipped.
 */
#include "engine/common/state_diff.h"

#include <vector>

#include <gtest/gtest.h>

namespace quib {
namespace {

using id_to_cursor::Insert;
using id_to_cursor::InsertRunIter;

TEST(StateDiffTest, CasesWithoutPayloadPrint) {
  EXPECT_EQ(debug_string(StateDiff()), "None");
  EXPECT_EQ(debug_string(StateDiff(RawDiff(RawDiff::Unknown{}))), "Internal(Unknown)");
  EXPECT_EQ(debug_string(StateDiff(EventDiff(EventDiff::Unknown{}))), "External(Unknown)");
  EXPECT_EQ(RawDiff(RawDiff::MovableList{}).name(), "MovableList");
  EXPECT_EQ(EventDiff(EventDiff::Text{}).name(), "Text");
}

// Leaves are plain numbers here; the tracker uses its rope's leaf handles.
std::vector<std::pair<Counter, Counter>> collect(InsertRunIter<int>& it, std::vector<int>* leaves = nullptr) {
  std::vector<std::pair<Counter, Counter>> out;
  while (auto c = it.next()) {
    // The iterators passed in are built with peer 7, which must be carried into each span.
    EXPECT_EQ(c->id_span.peer, 7u);
    out.emplace_back(c->id_span.counter.start, c->id_span.counter.end);
    if (leaves) leaves->push_back(c->leaf);
  }
  return out;
}

TEST(InsertRunIterTest, ClipsToTheRange) {
  // Runs cover 100..103, 103..108, 108..110, 110..120 (base 100).
  const std::vector<Insert<int>> runs = {{1, 3}, {2, 5}, {3, 2}, {4, 10}};
  using Spans = std::vector<std::pair<Counter, Counter>>;
  struct Case {
    Counter low, high;
    Spans want;
    std::vector<int> leaves;
  };
  // Bounds are half-open counters, not offsets from the base. For 104..112 the run 103..108 is cut
  // to 104..108, 108..110 passes whole, and 110..120 is cut to 110..112.
  const Case cases[] = {
      {0, 1000, {{100, 103}, {103, 108}, {108, 110}, {110, 120}}, {1, 2, 3, 4}},
      {104, 112, {{104, 108}, {108, 110}, {110, 112}}, {2, 3, 4}},  // straddles both ends
      {108, 110, {{108, 110}}, {3}},                                // runs outside still advance the offset
      {200, 300, {}, {}},
      {0, 100, {}, {}},
  };
  for (const auto& c : cases) {
    InsertRunIter<int> it(runs, 7, 100, c.low, c.high);
    // The hint counts runs not yet visited, not spans still to come: for 200..300 it starts at 4
    // although nothing is yielded.
    EXPECT_EQ(it.size_hint(), runs.size());
    std::vector<int> leaves;
    EXPECT_EQ(collect(it, &leaves), c.want) << c.low << ".." << c.high;
    EXPECT_EQ(leaves, c.leaves);
    EXPECT_EQ(it.size_hint(), 0u);
  }
}

TEST(InsertRunIterTest, Nth) {
  const std::vector<Insert<int>> runs = {{1, 3}, {2, 5}, {3, 2}, {4, 10}};
  InsertRunIter<int> a(runs, 7, 100, 104, 1000);  // first run clipped away
  InsertRunIter<int> b(runs, 7, 100, 104, 1000);
  EXPECT_EQ(a.nth(0)->leaf, b.next()->leaf);
  InsertRunIter<int> c(runs, 7, 100, 104, 1000);
  EXPECT_EQ(c.nth(1)->leaf, 3);  // the empty first run is not counted
  InsertRunIter<int> d(runs, 7, 100, 104, 1000);
  // Three runs survive the cut, at positions 0 to 2. Asking for position 3 finds nothing and uses
  // the iterator up, so next has nothing left either.
  EXPECT_EQ(d.nth(3), std::nullopt);
  EXPECT_EQ(d.next(), std::nullopt);
  EXPECT_EQ(debug_string(runs[1]), "Insert { leaf: 2, len: 5 }");
}

}  // namespace
}  // namespace quib
