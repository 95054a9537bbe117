#include "engine/container/richtext/tracker/id_to_cursor.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace quib {
namespace {

LeafIndex leaf(std::uint32_t slot) { return LeafIndex{Index{slot, Generation{1}}}; }

// Each entry as (counter, length).
std::vector<std::pair<Counter, std::uint32_t>> shape(const IdToCursor& m, PeerID peer) {
  std::vector<std::pair<Counter, std::uint32_t>> out;
  if (const auto* entries = m.entries(peer)) {
    for (const CursorEntry& e : *entries) out.emplace_back(e.counter, e.cursor.rle_len());
  }
  return out;
}

std::vector<CursorPiece> pieces(const IdToCursor& m, IdSpan span) {
  std::vector<CursorPiece> out;
  m.for_each(span, [&](const CursorPiece& p) { out.push_back(p); });
  return out;
}

// Runs of an insert entry that name the same leaf merge, whatever their
// lengths; runs in different leaves stay apart.
TEST(IdToCursor, RunsInOneLeafMerge) {
  BTree<LeafRunKind> tree;
  tree.push(LeafRun{leaf(1), 3});
  tree.push(LeafRun{leaf(1), 2});
  tree.push(LeafRun{leaf(2), 1});
  tree.prepend(LeafRun{leaf(1), 4});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;  // (leaf slot, length)
  for (const LeafRun& r : tree.iter()) got.emplace_back(r.leaf.index.slot, r.len);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 9}, {2, 1}}));
}

TEST(IdToCursor, LongInsertsSplitIntoEntriesOf256AndTypingGrowsOneEntryTo255) {
  IdToCursor m;
  m.push(1, 0, OpCursor::insert(leaf(3), 600));
  EXPECT_EQ(shape(m, 1), (std::vector<std::pair<Counter, std::uint32_t>>{{0, 256}, {256, 256}, {512, 88}}));
  for (Counter c : {0, 300, 599}) EXPECT_EQ(m.get_insert(ID(1, c)), leaf(3)) << c;
  EXPECT_EQ(m.get_insert(ID(1, 600)), std::nullopt);

  // One element at a time into one leaf: one entry up to 255 counters.
  IdToCursor typing;
  for (Counter c = 0; c < 256; ++c) typing.push(2, c, OpCursor::insert(leaf(4), 1));
  EXPECT_EQ(shape(typing, 2), (std::vector<std::pair<Counter, std::uint32_t>>{{0, 255}, {255, 1}}));
  // The next element into another leaf starts an entry of its own.
  typing.push(2, 256, OpCursor::insert(leaf(5), 1));
  EXPECT_EQ(shape(typing, 2).size(), 3u);
  EXPECT_EQ(typing.get_insert(ID(2, 256)), leaf(5));
  EXPECT_EQ(typing.get_insert(ID(2, 254)), leaf(4));
  EXPECT_EQ(typing.get_insert(ID(7, 0)), std::nullopt);
}

TEST(IdToCursor, MovesAndDeletesAreFoundByTheirCounters) {
  IdToCursor m;
  m.push(1, 0, OpCursor::insert(leaf(1), 2));
  m.push(1, 2, OpCursor::move(leaf(8), ID(4, 4)));
  m.push(1, 3, OpCursor::del(IdSpan(5, 9, 6)));  // a reversed delete of 9, 8, 7
  m.push(1, 6, OpCursor::del(IdSpan(5, 6, 5)));  // continues it backwards
  EXPECT_EQ(shape(m, 1), (std::vector<std::pair<Counter, std::uint32_t>>{{0, 2}, {2, 1}, {3, 4}}));
  EXPECT_EQ(m.get_insert(ID(1, 2)), leaf(8));
  EXPECT_EQ(m.get_insert(ID(1, 7)), std::nullopt);

  std::vector<CursorPiece> all = pieces(m, IdSpan(1, 0, 7));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].kind, CursorPiece::Kind::kInsert);
  EXPECT_EQ(all[0].id_span, IdSpan(1, 0, 2));
  EXPECT_EQ(all[1].kind, CursorPiece::Kind::kMove);
  EXPECT_EQ(all[1].move_id, ID(1, 2));
  EXPECT_EQ(all[1].from, ID(4, 4));
  EXPECT_EQ(all[1].leaf, leaf(8));
  EXPECT_EQ(all[2].id_span, IdSpan(5, 9, 5));

  // A backwards span yields what the forward one does; a delete cut to its
  // middle stays backwards.
  std::vector<CursorPiece> back = pieces(m, IdSpan(1, 6, -1));
  ASSERT_EQ(back.size(), all.size());
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].id_span, all[i].id_span);
  std::vector<CursorPiece> middle = pieces(m, IdSpan(1, 4, 6));
  ASSERT_EQ(middle.size(), 1u);
  EXPECT_EQ(middle[0].kind, CursorPiece::Kind::kDelete);
  EXPECT_EQ(middle[0].id_span, IdSpan(5, 8, 6));
}

TEST(IdToCursor, UpdateInsertRepointsRunsAcrossEntries) {
  IdToCursor m;
  m.push(1, 0, OpCursor::insert(leaf(1), 300));  // entries 0..256 and 256..300
  m.update_insert(IdSpan(1, 250, 260), leaf(2));
  EXPECT_EQ(m.get_insert(ID(1, 249)), leaf(1));
  EXPECT_EQ(m.get_insert(ID(1, 250)), leaf(2));
  EXPECT_EQ(m.get_insert(ID(1, 255)), leaf(2));
  EXPECT_EQ(m.get_insert(ID(1, 259)), leaf(2));
  EXPECT_EQ(m.get_insert(ID(1, 260)), leaf(1));

  std::vector<CursorPiece> ps = pieces(m, IdSpan(1, 240, 270));
  std::vector<std::pair<IdSpan, LeafIndex>> got;
  for (const CursorPiece& p : ps) got.emplace_back(p.id_span, p.leaf);
  EXPECT_EQ(got, (std::vector<std::pair<IdSpan, LeafIndex>>{{IdSpan(1, 240, 250), leaf(1)},
                                                             {IdSpan(1, 250, 256), leaf(2)},
                                                             {IdSpan(1, 256, 260), leaf(2)},
                                                             {IdSpan(1, 260, 270), leaf(1)}}));

  // Re-pointing a middle part of a run, and then all of it.
  m.update_insert(IdSpan(1, 10, 12), leaf(3));
  EXPECT_EQ(m.get_insert(ID(1, 9)), leaf(1));
  EXPECT_EQ(m.get_insert(ID(1, 11)), leaf(3));
  EXPECT_EQ(m.get_insert(ID(1, 12)), leaf(1));
  m.update_insert(IdSpan(1, 0, 256), leaf(4));
  EXPECT_EQ(pieces(m, IdSpan(1, 0, 256)).size(), 1u);
}

// Many re-pointings of one entry, the tracker's placeholder among them,
// against one leaf per counter: the runs list, and the runs tree it becomes.
TEST(IdToCursor, RepeatedRepointingFollowsAModel) {
  std::mt19937 rng(5);
  for (std::uint32_t len : {40u, 1000u, 1u << 20}) {
    SCOPED_TRACE(len);
    IdToCursor m;
    m.push_unmerged(kPeerIdMax, 0, OpCursor::insert(leaf(0), len));
    std::map<std::uint32_t, std::uint32_t> model;  // first counter of each run -> slot
    model[0] = 0;
    auto slot_at = [&](std::uint32_t c) { return std::prev(model.upper_bound(c))->second; };
    for (std::uint32_t round = 1; round <= 400; ++round) {
      std::uint32_t from = rng() % len, to = std::min(len, from + 1 + static_cast<std::uint32_t>(rng() % 50));
      std::uint32_t after = to < len ? slot_at(to) : 0;
      m.update_insert(IdSpan(kPeerIdMax, static_cast<Counter>(from), static_cast<Counter>(to)), leaf(round));
      model.erase(model.lower_bound(from), model.lower_bound(to));
      model[from] = round;
      if (to < len) model.emplace(to, after);
      for (int probe = 0; probe < 5; ++probe) {
        std::uint32_t c = rng() % len;
        ASSERT_EQ(m.get_insert(ID(kPeerIdMax, static_cast<Counter>(c))), leaf(slot_at(c))) << c;
      }
    }
    const auto* entries = m.entries(kPeerIdMax);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(std::get<LeafRuns>(entries->front().cursor.v).is_tree(), len > 40);
    // The pieces over a stretch name each counter's leaf.
    std::uint32_t low = len / 3, high = std::min(len, low + 300);
    std::uint32_t next = low;
    m.for_each(IdSpan(kPeerIdMax, static_cast<Counter>(low), static_cast<Counter>(high)), [&](const CursorPiece& p) {
      ASSERT_EQ(p.id_span.counter.start, static_cast<Counter>(next));
      for (Counter c = p.id_span.counter.start; c < p.id_span.counter.end; ++c) {
        ASSERT_EQ(p.leaf, leaf(slot_at(static_cast<std::uint32_t>(c))));
      }
      next = static_cast<std::uint32_t>(p.id_span.counter.end);
    });
    EXPECT_EQ(next, high);
  }
}

TEST(IdToCursorDeathTest, UpdateInsertOnAMoveStops) {
  IdToCursor m;
  m.push(1, 0, OpCursor::move(leaf(8), ID(4, 4)));
  EXPECT_DEATH(m.update_insert(IdSpan(1, 0, 1), leaf(2)), "update_insert on Move");
}

}  // namespace
}  // namespace quib
