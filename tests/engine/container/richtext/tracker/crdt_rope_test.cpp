#include "engine/container/richtext/tracker/crdt_rope.h"

#include <gtest/gtest.h>

#include <vector>

namespace quib {
namespace {

FugueSpan plain(PeerID peer, Counter counter, std::uint32_t len, Status status = {}) {
  FugueSpan s;
  s.id = IdFull(peer, 0, counter);
  s.status = status;
  s.content = RichtextChunk::unknown(len);
  return s;
}

std::vector<FugueSpan> spans_of(const CrdtRope& rope) {
  std::vector<FugueSpan> out;
  rope.for_each_span([&](const FugueSpan& s) { out.push_back(s); });
  return out;
}

TEST(CrdtRope, InsertFillsTheOriginsFromThePosition) {
  IdToCursor ids;
  CrdtRope rope;
  // The only position of an empty rope: no origins.
  CrdtRope::InsertResult first = rope.insert(0, plain(1, 0, 4), ids);
  EXPECT_EQ(first.span.origin_left, std::nullopt);
  EXPECT_EQ(first.span.origin_right, std::nullopt);
  ids.push(1, 0, OpCursor::insert(first.leaf, 4));

  // At the front: no left origin, the first element on the right.
  CrdtRope::InsertResult front = rope.insert(0, plain(2, 0, 1), ids);
  EXPECT_EQ(front.span.origin_left, std::nullopt);
  EXPECT_EQ(front.span.origin_right, CompactId(1, 0));

  // Inside a span: the elements either side, and the span is cut.
  CrdtRope::InsertResult inside = rope.insert(3, plain(3, 0, 1), ids);
  EXPECT_EQ(inside.span.origin_left, CompactId(1, 1));
  EXPECT_EQ(inside.span.origin_right, CompactId(1, 2));
  ASSERT_TRUE(inside.split.has_value());
  EXPECT_EQ(rope.span(*inside.split).id.counter, 2);

  // At the end, with only future spans after it: no right origin. The
  // future span was inserted concurrently at the same place.
  FugueSpan concurrent = plain(4, 0, 2, Status{true, 0});
  concurrent.origin_left = CompactId(1, 3);
  rope.push(concurrent);
  CrdtRope::InsertResult end = rope.insert(rope.visible_len(), plain(5, 0, 1), ids);
  EXPECT_EQ(end.span.origin_left, CompactId(1, 3));
  EXPECT_EQ(end.span.origin_right, std::nullopt);

  std::vector<PeerID> order;
  for (const FugueSpan& s : spans_of(rope)) order.push_back(s.id.peer);
  // Peer 5's span and peer 4's share both origins: ascending peer order.
  EXPECT_EQ(order, (std::vector<PeerID>{2, 1, 3, 1, 4, 5}));
  EXPECT_EQ(rope.visible_len(), 7u);
}

TEST(CrdtRope, DeleteSkipsInvisibleSpansAndNumbersOnlyTheVisibleOnes) {
  IdToCursor ids;
  CrdtRope rope;
  rope.push(plain(1, 0, 3));
  rope.push(plain(2, 0, 2, Status{true, 0}));  // future
  rope.push(plain(3, 0, 2, Status{false, 1}));  // deleted
  rope.push(plain(4, 0, 3));
  std::vector<IdSpan> deleted;
  std::vector<LeafIndex> leaves;
  rope.del(ID(7, 10), 1, 4, false, deleted, leaves);
  EXPECT_EQ(deleted, (std::vector<IdSpan>{IdSpan(1, 1, 3), IdSpan(4, 0, 2)}));
  EXPECT_EQ(leaves.size(), 2u);
  std::vector<FugueSpan> spans = spans_of(rope);
  ASSERT_EQ(spans.size(), 6u);
  EXPECT_EQ(spans[1].real_id, CompactId(7, 10));
  EXPECT_EQ(spans[1].status, (Status{false, 1}));
  EXPECT_EQ(spans[2].real_id, std::nullopt);
  EXPECT_EQ(spans[3].status, (Status{false, 1}));
  EXPECT_EQ(spans[3].real_id, std::nullopt);
  EXPECT_EQ(spans[4].real_id, CompactId(7, 12));
  EXPECT_EQ(spans[5].real_id, std::nullopt);
  EXPECT_EQ(rope.visible_len(), 2u);
}

TEST(CrdtRope, DiffStatusUpdatesCountChangedSpansUntilCleared) {
  CrdtRope rope;
  LeafIndex leaf = rope.push(plain(1, 0, 5));
  std::vector<SpanStatusUpdate> updates = {SpanStatusUpdate{leaf, IdSpan(1, 1, 3), 1, FutureChange::kKeep}};
  std::vector<LeafIndex> made = rope.apply_updates(updates, true);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(rope.visible_len(), 5u);  // the shown version is untouched
  EXPECT_EQ(rope.tree().total_cache().changed_num, 1);
  std::vector<FugueSpan> spans = spans_of(rope);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[1].diff_status, (Status{false, 1}));
  EXPECT_EQ(spans[0].diff_status, std::nullopt);
  rope.clear_diff_marks();
  for (const FugueSpan& s : spans_of(rope)) EXPECT_EQ(s.diff_status, std::nullopt);

  // A backwards id span covers the same elements.
  updates = {SpanStatusUpdate{leaf, IdSpan(1, 0, -1), 0, FutureChange::kSet}};
  rope.apply_updates(updates, false);
  EXPECT_EQ(rope.visible_len(), 4u);
}

}  // namespace
}  // namespace quib
