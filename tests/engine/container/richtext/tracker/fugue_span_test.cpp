/*
 * Checks the two layers of a tracked insertion: the chunk that says what kind of content a run has
 * and how long it is, and the span that adds ids, origins and status to it. Both can be sliced and
 * merged, and the two operations have to mirror each other: what slicing gives the right part is
 * what merging demands of a following span. The span tests start from a fixed pair, span_a() and
 * its continuation span_b(), and change or cut them.
 */
#include "engine/container/richtext/fugue_span.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quib {
namespace {

TEST(RichtextChunk, SliceKeepsTheKindAndMergesOnlyContiguousRuns) {
  // The range is relative to the chunk's start: 10 + 2 = 12 and 10 + 5 = 15. A reversed range
  // gives an empty run at its start, here 15.
  EXPECT_EQ(RichtextChunk::text(10, 20).slice(2, 5), RichtextChunk::text(12, 15));
  EXPECT_EQ(RichtextChunk::text(10, 20).slice(5, 2), RichtextChunk::text(15, 15));
  EXPECT_EQ(RichtextChunk::unknown(100).slice(3, 10), RichtextChunk::unknown(7));
  EXPECT_EQ(RichtextChunk::style_anchor(4, true).slice(0, 1), RichtextChunk::style_anchor(4, true));
  EXPECT_EQ(RichtextChunk::move_anchor().rle_len(), 1u);
  EXPECT_EQ(RichtextChunk::style_anchor(4, false).rle_len(), 1u);
  EXPECT_EQ(RichtextChunk::unknown(9).rle_len(), 9u);

  // Text merges when the first range ends where the second begins, so the order counts. Unknown
  // runs hold just a length and merge freely, while anchors stay single elements even when they
  // are equal.
  struct Case {
    RichtextChunk a, b;
    bool merges;
  } cases[] = {
      {RichtextChunk::text(0, 3), RichtextChunk::text(3, 5), true},
      {RichtextChunk::text(0, 3), RichtextChunk::text(4, 5), false},
      {RichtextChunk::text(3, 5), RichtextChunk::text(0, 3), false},
      {RichtextChunk::unknown(3), RichtextChunk::unknown(8), true},
      {RichtextChunk::text(0, 3), RichtextChunk::unknown(8), false},
      {RichtextChunk::unknown(3), RichtextChunk::text(3, 4), false},
      {RichtextChunk::move_anchor(), RichtextChunk::move_anchor(), false},
      {RichtextChunk::style_anchor(1, true), RichtextChunk::style_anchor(1, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:?} then {:?}", c.a, c.b));
    EXPECT_EQ(c.a.can_merge(c.b), c.merges);
  }
  RichtextChunk u = RichtextChunk::unknown(3);
  u.merge(RichtextChunk::unknown(8));
  EXPECT_EQ(u, RichtextChunk::unknown(11));
  RichtextChunk t = RichtextChunk::text(0, 3);
  t.merge(RichtextChunk::text(3, 5));
  EXPECT_EQ(t, RichtextChunk::text(0, 5));
}

TEST(RichtextChunkDeathTest, SlicesLongerThanTheChunkStop) {
  EXPECT_DEATH(RichtextChunk::style_anchor(1, true).slice(0, 2), "assertion failed");
  // The expected message is a regular expression, so its parentheses are escaped. The range 2..9
  // has length 7, more than the chunk's 5.
  EXPECT_DEATH(RichtextChunk::unknown(5).slice(2, 9), "assertion failed: range.len\\(\\) <= self.len\\(\\)");
  EXPECT_DEATH(RichtextChunk::text(0, 4).slice(1, 6), "range: 1..6, self: 0..4");
}

FugueSpan span_a() {
  // Three elements from counter 5 and Lamport 10, so the last one is counter 7 with Lamport 12.
  FugueSpan a;
  a.id = IdFull(1, 10, 5);
  a.real_id = CompactId(1, 5);
  a.origin_left = CompactId(2, 0);
  a.origin_right = CompactId(3, 0);
  a.content = RichtextChunk::text(0, 3);
  return a;
}

// The span that continues span_a().
FugueSpan span_b() {
  // Counter, Lamport and real id start 3 further on, and the left origin is counter 7, the last
  // element of span_a(). The right origin stays the same, since a run typed in one go shares it.
  FugueSpan b = span_a();
  b.id = IdFull(1, 13, 8);
  b.real_id = CompactId(1, 8);
  b.origin_left = CompactId(1, 7);
  b.content = RichtextChunk::text(3, 5);
  return b;
}

TEST(FugueSpan, MergesOnlyTheSpanThatContinuesIt) {
  // The failing rows alter one field each, on a fresh span_b(), so a refusal points to that field.
  // A diff status set to the default still differs from one that is absent.
  struct Case {
    std::string name;
    std::function<void(FugueSpan&)> change;
    bool merges;
  } cases[] = {
      {"continuation", [](FugueSpan&) {}, true},
      {"other peer", [](FugueSpan& b) { b.id.peer = 2; }, false},
      {"other status", [](FugueSpan& b) { b.status.delete_times = 1; }, false},
      {"future", [](FugueSpan& b) { b.status.future = true; }, false},
      {"diff status set on one", [](FugueSpan& b) { b.diff_status = Status{}; }, false},
      {"counter gap", [](FugueSpan& b) { b.id.counter = 9; }, false},
      {"lamport gap", [](FugueSpan& b) { b.id.lamport = 14; }, false},
      {"no left origin", [](FugueSpan& b) { b.origin_left.reset(); }, false},
      {"left origin elsewhere", [](FugueSpan& b) { b.origin_left = CompactId(1, 6); }, false},
      {"other right origin", [](FugueSpan& b) { b.origin_right = CompactId(3, 1); }, false},
      {"no right origin", [](FugueSpan& b) { b.origin_right.reset(); }, false},
      {"content not contiguous", [](FugueSpan& b) { b.content = RichtextChunk::text(4, 6); }, false},
      {"real id on one only", [](FugueSpan& b) { b.real_id.reset(); }, false},
      {"real id not advanced", [](FugueSpan& b) { b.real_id = CompactId(1, 9); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FugueSpan b = span_b();
    c.change(b);
    EXPECT_EQ(span_a().can_merge(b), c.merges);
  }
  FugueSpan a = span_a();
  a.merge_right(span_b());
  EXPECT_EQ(a.content, RichtextChunk::text(0, 5));
  EXPECT_EQ(a.id, IdFull(1, 10, 5));

  FugueSpan b = span_b();
  // Merging to the left takes the id, real id and left origin from the earlier span, because the
  // joined span now begins there.
  b.merge_left(span_a());
  EXPECT_EQ(b.id, IdFull(1, 10, 5));
  EXPECT_EQ(b.real_id, CompactId(1, 5));
  EXPECT_EQ(b.origin_left, CompactId(2, 0));
  EXPECT_EQ(b.origin_right, CompactId(3, 0));
  EXPECT_EQ(b.content, RichtextChunk::text(0, 5));
}

TEST(FugueSpan, SliceAdvancesIdsAndTakesTheLeftNeighbourAsOrigin) {
  FugueSpan a = span_a();
  a.diff_status = Status{true, 2};
  // Skipping one element moves the ids on by 1. The left origin becomes counter 5, the element
  // just before the cut, while the right origin and both statuses carry over.
  FugueSpan right = a.slice(1, 3);
  EXPECT_EQ(right.id, IdFull(1, 11, 6));
  EXPECT_EQ(right.real_id, CompactId(1, 6));
  EXPECT_EQ(right.origin_left, CompactId(1, 5));
  EXPECT_EQ(right.origin_right, a.origin_right);
  EXPECT_EQ(right.diff_status, a.diff_status);
  EXPECT_EQ(right.content, RichtextChunk::text(1, 3));

  // A slice from 0 has no element cut off before it, so it keeps the span's own left origin.
  FugueSpan left = a.slice(0, 2);
  EXPECT_EQ(left.id, a.id);
  EXPECT_EQ(left.origin_left, a.origin_left);
  EXPECT_EQ(left.content, RichtextChunk::text(0, 2));

  // The parts of a split slice back together.
  FugueSpan whole = span_a();
  // The rest starts at counter 6 with counter 5 as its left origin, just what can_merge() asks
  // for.
  FugueSpan rest = whole.split(1);
  EXPECT_TRUE(whole.can_merge(rest));
}

TEST(FugueSpanDeathTest, AnIdWithoutCompactFormStops) {
  FugueSpan a = span_a();
  a.id.counter = kCounterMax - 1;
  a.real_id.reset();
  // The new left origin would be the element before the cut, counter kCounterMax - 1 + 1 =
  // kCounterMax, which has no compact form. The slice stops rather than return a span with a wrong
  // origin.
  EXPECT_DEATH(a.slice(2, 3), "no compact form");
}

}  // namespace
}  // namespace quib
