/*
 * Pins the rules by which list operations and the ops that wrap them merge, slice and print.
 * Merging is a two-step contract: can_merge is asked first, and merge aborts when the pieces do
 * not fit, which the death tests show. Slicing is the reverse, and has to move ids, positions and
 * content ranges together. Op adds its own conditions on top of the content's: the counter must
 * continue and the container must be the same.
 */
#include "engine/change/op.h"

#include <gtest/gtest.h>

namespace quib {
namespace {

using L = ListOpContent;

// The sign of signed_len gives the direction, and id_counter is the smallest id in the span. A
// backward span starts at its highest position, so pos 5 with length -3 covers 5, 4 and 3.
DeleteSpanWithId del(PeerID peer, Counter id_counter, std::int64_t pos, std::int64_t signed_len) {
  return DeleteSpanWithId{ID(peer, id_counter), DeleteSpan{pos, signed_len}};
}

TEST(DeleteSpanTest, MergeTable) {
  struct Case {
    DeleteSpanWithId a, b;
    bool mergeable;
    DeleteSpanWithId want;
  };
  // A single delete has no fixed direction until its neighbour settles it: the same position makes
  // the pair forward, one position lower makes it backward. Forward ids rise from a to b, backward
  // ids fall, so the merged backward span takes its id from b.
  const Case cases[] = {
      // Two single deletes at one position: forward span of 2.
      {del(1, 10, 5, 1), del(1, 11, 5, 1), true, del(1, 10, 5, 2)},
      // At p then p - 1 (backspace): backward span of 2 at p, keeping the
      // smaller id.
      {del(1, 11, 5, 1), del(1, 10, 4, 1), true, del(1, 10, 5, -2)},
      // Forward 3 at 5 then forward 2 at 5 with continuing ids.
      {del(1, 10, 5, 3), del(1, 13, 5, 2), true, del(1, 10, 5, 5)},
      // Backward 3 at 5 (5, 4, 3), then 1 at 2.
      {del(1, 12, 5, -3), del(1, 11, 2, 1), true, del(1, 11, 5, -4)},
      // Two backward runs keep the smaller id.
      {del(1, 20, 9, -2), del(1, 17, 7, -3), true, del(1, 17, 9, -5)},
      // signed_len 0 counts as backward: never continues a forward run.
      {del(1, 10, 5, 3), del(1, 13, 5, 0), false, {}},
      {del(1, 10, 5, 3), del(1, 14, 5, 2), false, {}},  // ids do not continue
      {del(1, 10, 5, 3), del(2, 13, 5, 2), false, {}},  // other peer
      {del(1, 10, 5, 2), del(1, 12, 4, -2), false, {}},  // directions differ
      // Saturating "+": a run ending at the largest counter does not wrap.
      {del(1, kCounterMax - 1, 5, 1), del(1, kCounterMax, 5, 1), true, del(1, kCounterMax - 1, 5, 2)},
  };
  for (const auto& c : cases) {
    L a = L::Delete{c.a}, b = L::Delete{c.b};
    EXPECT_EQ(a.can_merge(b), c.mergeable) << fmt::format("{:?} + {:?}", a, b);
    // Rows that do not merge have no meaningful want, and calling merge on them could abort.
    if (!c.mergeable) continue;
    a.merge(b);
    EXPECT_EQ(a, L(L::Delete{c.want})) << fmt::format("{:?}", a);
  }
}

TEST(DeleteSpanDeathTest, MergeBreaches) {
  // Each pair reaches a different check: two singles at unrelated positions, a single before a
  // longer run, a run before a single, and two runs that share a position but differ in direction.
  EXPECT_DEATH(DeleteSpan({5, 1}).merge({9, 1}), "internal error: entered unreachable code");
  EXPECT_DEATH(DeleteSpan({5, 1}).merge({9, 3}), "assertion failed: self.pos == other.prev_pos\\(\\)");
  EXPECT_DEATH(DeleteSpan({5, 3}).merge({9, 1}), "assertion failed: self.next_pos\\(\\) == other.pos");
  EXPECT_DEATH(DeleteSpan({5, 3}).merge({5, -2}),
               "assertion failed: self.next_pos\\(\\) == other.pos && self.direction\\(\\) == other.direction\\(\\)");
}

TEST(ListOpContentTest, InsertMerging) {
  // The next insert must start where this range ends, 7, and at position 10 + 4 = 14.
  L a = L::Insert{{3, 7}, 10};
  EXPECT_TRUE(a.can_merge(L::Insert{{7, 9}, 14}));
  EXPECT_FALSE(a.can_merge(L::Insert{{7, 9}, 15}));
  EXPECT_FALSE(a.can_merge(L::Insert{{8, 9}, 14}));
  a.merge(L::Insert{{7, 9}, 14});
  EXPECT_EQ(a, L(L::Insert{{3, 9}, 10}));

  // Placeholder ranges carry just a length, so both start at P. Merging adds the lengths, 3 + 2 =
  // 5, and a slice starts at P again while its position still moves to 1.
  constexpr auto P = SliceRange::kPlaceholderStart;
  L p = L::Insert{{P, P + 3}, 0};
  L q = L::Insert{{P, P + 2}, 3};
  ASSERT_TRUE(p.can_merge(q));
  p.merge(q);
  EXPECT_EQ(p.atom_len(), 5u);
  EXPECT_EQ(p.slice(1, 4), L(L::Insert{{P, P + 3}, 1}));

  // Equal contents are not enough here: these one-atom kinds do not merge even with themselves.
  EXPECT_FALSE(L(L::Set{IdLp(1, 1), QuibValue()}).can_merge(L::Set{IdLp(1, 1), QuibValue()}));
  EXPECT_FALSE(L(L::StyleEnd{}).can_merge(L::StyleEnd{}));
}

TEST(ListOpContentTest, Slicing) {
  EXPECT_EQ(L(L::Insert{{3, 8}, 10}).slice(1, 3), L(L::Insert{{4, 6}, 11}));
  // Backward delete of 5 with id counter 10, sliced to 1..3.
  EXPECT_EQ(L(L::Delete{del(1, 10, 20, -5)}).slice(1, 3), L(L::Delete{del(1, 12, 19, -2)}));
  // A forward slice keeps its position, because each delete closes the gap, and its id grows by 1.
  // The backward run above instead deletes 20, 19, 18, 17, 16 with ids 14 down to 10; atoms 1..3
  // are 19 and 18, whose smaller id is 12.
  EXPECT_EQ(L(L::Delete{del(1, 10, 20, 5)}).slice(1, 3), L(L::Delete{del(1, 11, 20, 2)}));

  // "aéz": code points 1..2 are the two bytes of é.
  L text = L::InsertText{BytesSlice::from_str("a\xC3\xA9z"), 4, 3, 7};
  // Slice bounds count code points, so 1..2 must be turned into bytes 1..3. The arena offset and
  // the position both move by one code point, 4 to 5 and 7 to 8.
  L cut = text.slice(1, 2);
  const auto* t = cut.get_if<L::InsertText>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->slice.as_str(), "\xC3\xA9");
  EXPECT_EQ(t->unicode_start, 5u);
  EXPECT_EQ(t->unicode_len, 1u);
  EXPECT_EQ(t->pos, 8u);
  EXPECT_EQ(text.slice(2, 3).get_if<L::InsertText>()->slice.as_str(), "z");

  L set = L::Set{IdLp(1, 2), QuibValue::from_i64(3)};
  EXPECT_EQ(set.slice(0, 1), set);
}

TEST(ListOpContentDeathTest, OneAtomSlices) {
  L set = L::Set{IdLp(1, 2), QuibValue::from_i64(3)};
  // A Set is one atom, so 0..1 is its whole extent and no other bounds are accepted.
  EXPECT_DEATH(set.slice(0, 2), "assertion failed: from == 0 && to == 1");
  EXPECT_DEATH(L(L::StyleEnd{}).merge(L::StyleEnd{}), "internal error: entered unreachable code");
}

TEST(ListOpContentTest, TextMergeRequiresOneBufferAndContinuation) {
  AppendOnlyBytes store;
  store.push_str("hello");
  // Both slices come from one store and touch at byte 2, which is what lets merge rejoin them as a
  // single slice.
  L a = L::InsertText{store.slice(0, 2), 0, 2, 0};
  L b = L::InsertText{store.slice(2, 5), 2, 3, 2};
  EXPECT_FALSE(a.can_merge(L::InsertText{store.slice(2, 5), 2, 3, 3}));                // position
  EXPECT_FALSE(a.can_merge(L::InsertText{store.slice(2, 5), 3, 3, 2}));                // arena offset
  EXPECT_FALSE(a.can_merge(L::InsertText{BytesSlice::from_str("llo"), 2, 3, 2}));     // other buffer
  ASSERT_TRUE(a.can_merge(b));
  a.merge(b);
  const auto* t = a.get_if<L::InsertText>();
  EXPECT_EQ(t->slice.as_str(), "hello");
  EXPECT_EQ(t->unicode_len, 5u);
}

TEST(OpTest, MergeAndSlice) {
  auto list = ContainerIdx::pack(ContainerType::List, 0);
  auto other = ContainerIdx::pack(ContainerType::List, 1);
  Op a(L::Insert{{3, 7}, 10}, 20, list);
  EXPECT_TRUE(a.can_merge(Op(L::Insert{{7, 9}, 14}, 24, list)));
  EXPECT_FALSE(a.can_merge(Op(L::Insert{{7, 9}, 14}, 25, list)));   // counter gap
  EXPECT_FALSE(a.can_merge(Op(L::Insert{{7, 9}, 14}, 24, other)));  // other container
  // The counters continue, 1 then 2, and the container matches, but map ops still do not merge.
  Op map(MapSet{InternalString("k"), QuibValue()}, 1, ContainerIdx::pack(ContainerType::Map, 2));
  EXPECT_FALSE(map.can_merge(Op(MapSet{InternalString("k"), QuibValue()}, 2, map.container)));

  Op five(L::Insert{{0, 5}, 0}, 20, list);
  Op part = five.slice(2, 5);
  EXPECT_EQ(part.counter, 22);
  EXPECT_EQ(part.atom_len(), 3);
}

TEST(OpDeathTest, SliceBreaches) {
  Op five(L::Insert{{0, 5}, 0}, 20, ContainerIdx::pack(ContainerType::List, 0));
  EXPECT_DEATH(five.slice(3, 3), "3 should be greater than 3");
  EXPECT_DEATH(five.slice(0, 6), "assertion failed: to <= self.atom_len\\(\\)");
  // The span itself can hold 2^40, but atom_len has to return a counter and aborts rather than
  // truncate.
  Op huge(L::Delete{del(1, 0, 0, std::int64_t{1} << 40)}, 0, ContainerIdx::pack(ContainerType::List, 0));
  EXPECT_DEATH(huge.atom_len(), "does not fit a counter");
}

TEST(OpTest, DiagnosticForms) {
  // Ids print as counter@peer, so ID(1, 3) reads 3@1; an IdLp gets an L in front.
  EXPECT_EQ(fmt::format("{:?}", L(L::Delete{del(1, 3, 5, -2)})),
            "Delete(DeleteSpanWithId { id_start: 3@1, span: DeleteSpan { pos: 5, signed_len: -2 } })");
  EXPECT_EQ(fmt::format("{:?}", L(L::Insert{{3, 8}, 2})), "Insert { slice: SliceRange(3..8), pos: 2 }");
  EXPECT_EQ(fmt::format("{:?}", L(L::Move{1, IdLp(4, 7), 3})), "Move { from: 1, elem_id: L7@4, to: 3 }");
  EXPECT_EQ(fmt::format("{:?}", L(L::StyleEnd{})), "StyleEnd");
  // The value 6 is binary 110, and both expand flags read as true; with 0 below, both are false.
  EXPECT_EQ(fmt::format("{:?}", L(L::StyleStart{0, 4, InternalString("bold"), QuibValue::from_bool(true),
                                                TextStyleInfo{6}})),
            "StyleStart { start: 0, end: 4, key: InternalString(\"bold\"), value: Bool(true), info: TextStyleInfo "
            "{ data: \"0b00000110\", expand_before: true, expand_after: true } }");
  EXPECT_EQ(debug_string(TextStyleInfo{0}),
            "TextStyleInfo { data: \"0b00000000\", expand_before: false, expand_after: false }");
}

}  // namespace
}  // namespace quib
