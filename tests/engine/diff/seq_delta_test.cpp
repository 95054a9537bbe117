// Push normalisation and composition of list deltas.
#include <gtest/gtest.h>

#include "engine/diff/diff.h"
#include "engine/diff/seq_delta.h"

namespace quib {
namespace {

using Item = SeqDeltaItem;

Item retain(std::uint64_t n) { return Item::retain(n); }
Item del(std::uint64_t n) { return Item::del(n); }
// A range insert of peer 1 whose ids start at (counter, lamport) = (ctr, ctr).
Item range(std::uint32_t start, std::uint32_t end, Counter ctr, PeerID peer = 1) {
  // One number sets both the counter and the lamport. A range that continues another therefore
  // starts at the earlier ctr plus its length: 0..2 at 0 is followed by 2..5 at 2.
  return Item::insert(SliceWithId{SliceRange{start, end}, std::nullopt, IdFull(peer, static_cast<Lamport>(ctr), ctr)});
}
Item value(std::int64_t v, Counter ctr) {
  return Item::insert(SliceWithId{QuibValue::from_i64(v), std::nullopt, IdFull(1, static_cast<Lamport>(ctr), ctr)});
}
// Stores the items as given, without push, so a list can have a shape that push would not produce.
SeqDelta delta(std::vector<Item> items) { return SeqDelta{std::move(items)}; }

// Results are compared by their printed form, which makes failures readable but checks only what
// debug_string prints.
std::string text(const SeqDelta& d) { return debug_string(d); }

TEST(SeqDeltaPush, Normalises) {
  struct Case {
    const char* name;
    std::vector<Item> start;
    Item pushed;
    // The return value of push. In these rows it is true when the item merged, or was put before a
    // delete that has no insert ahead of it. It is false for a new item at the end, and also when
    // a new insert lands between an insert and the trailing delete.
    bool reported;
    std::vector<Item> expected;
  };
  // Ranges merge only if the peer, the ids and the range itself all continue. Each of the rows
  // with a gap or another peer breaks just one of these.
  const Case cases[] = {
      {"first item is appended", {}, retain(2), false, {retain(2)}},
      {"deletes merge", {del(3)}, del(2), true, {del(5)}},
      {"retains merge", {retain(1)}, retain(4), true, {retain(5)}},
      {"insert goes before a lone delete", {del(1)}, value(7, 0), true, {value(7, 0), del(1)}},
      {"insert after a retain goes before the trailing delete", {retain(2), del(1)}, value(7, 0), true,
       {retain(2), value(7, 0), del(1)}},
      {"insert after an insert goes before the trailing delete", {value(6, 0), del(1)}, value(7, 1), false,
       {value(6, 0), value(7, 1), del(1)}},
      {"continuing range merges into the insert before the delete", {range(0, 2, 0), del(1)}, range(2, 3, 2), true,
       {range(0, 3, 0), del(1)}},
      {"continuing ranges merge", {range(0, 2, 0)}, range(2, 5, 2), true, {range(0, 5, 0)}},
      {"other peer does not merge", {range(0, 2, 0)}, range(2, 5, 2, 9), false, {range(0, 2, 0), range(2, 5, 2, 9)}},
      {"gap in ids does not merge", {range(0, 2, 0)}, range(2, 5, 3), false, {range(0, 2, 0), range(2, 5, 3)}},
      {"gap in range does not merge", {range(0, 2, 0)}, range(3, 5, 2), false, {range(0, 2, 0), range(3, 5, 2)}},
      {"single values never merge", {value(1, 0)}, value(2, 1), false, {value(1, 0), value(2, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeqDelta d = delta(c.start);
    EXPECT_EQ(d.push(c.pushed), c.reported);
    EXPECT_EQ(text(d), text(delta(c.expected)));
  }
}

TEST(SeqDeltaCompose, AThenB) {
  struct Case {
    const char* name;
    std::vector<Item> a, b, expected;
  };
  // In the last row, the retain of 2 passes half of a's 0..4, the new range goes in, and the rest
  // comes back as 2..4 with ids from 2. In the third row value 3 stays behind the delete, where
  // push would have moved it ahead. Deletes add up (2 + 1) because b counts positions after a, so
  // its delete hits the next old element.
  const Case cases[] = {
      {"deleting inside an insert splits it; the pieces do not touch",
       {range(0, 3, 0)}, {retain(1), del(1)}, {range(0, 1, 0), range(2, 3, 2)}},
      {"trailing retains are dropped", {retain(5)}, {retain(2), value(9, 0)}, {retain(2), value(9, 0)}},
      {"rest of a is appended once b is used up",
       {retain(1), value(1, 0), value(2, 1), value(3, 2)}, {value(0, 5), del(1)},
       {value(0, 5), value(1, 0), value(2, 1), del(1), value(3, 2)}},
      {"a leading retain of b passes a's inserts", {range(0, 2, 0), del(1)}, {retain(2), value(9, 5)},
       {range(0, 2, 0), value(9, 5), del(1)}},
      {"b deletes what a retained", {retain(3)}, {retain(1), del(2)}, {retain(1), del(2)}},
      {"b deletes a's whole insert", {value(1, 0)}, {del(1)}, {}},
      {"b deletes past the end of a", {}, {del(2)}, {del(2)}},
      {"deletes of a and b add up", {del(2)}, {del(1)}, {del(3)}},
      {"b inserts into an empty a", {}, {retain(3), value(4, 0)}, {retain(3), value(4, 0)}},
      {"b retains beyond a's insert", {range(0, 4, 0)}, {retain(2), range(10, 11, 8)},
       {range(0, 2, 0), range(10, 11, 8), range(2, 4, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(SeqDelta::compose(delta(c.a), delta(c.b))), text(delta(c.expected)));
  }
}

TEST(SeqDeltaCompose, SplitIdsAndPlaceholders) {
  // The rest of a split range keeps its element id and advances its ids.
  Item a = Item::insert(SliceWithId{SliceRange{0, 3}, CompactIdLp(1, 5), IdFull(1, 5, 10)});
  // Keeps offset 0 and drops offset 1, so the pieces are 0..1 and 2..3.
  SeqDelta r = SeqDelta::compose(delta({a}), delta({retain(1), del(1)}));
  ASSERT_EQ(r.vec.size(), 2u);
  const SliceWithId& first = r.vec[0].get_if<Item::Insert>()->insert;
  const SliceWithId& rest = r.vec[1].get_if<Item::Insert>()->insert;
  EXPECT_EQ(first.id, IdFull(1, 5, 10));
  // The piece before the cut has no element id, unlike the rest.
  EXPECT_FALSE(first.elem_id);
  // The rest starts at offset 2, so lamport 5 and counter 10 become 7 and 12.
  EXPECT_EQ(rest.id, IdFull(1, 7, 12));
  EXPECT_EQ(rest.elem_id, CompactIdLp(1, 5));

  // Placeholder ranges keep their start; only the lengths change.
  constexpr std::uint32_t P = SliceRange::kPlaceholderStart;
  Item ph = Item::insert(SliceWithId{SliceRange{P, P + 4}, std::nullopt, IdFull(1, 0, 0)});
  SeqDelta p = SeqDelta::compose(delta({ph}), delta({retain(1), del(2)}));
  ASSERT_EQ(p.vec.size(), 2u);
  EXPECT_EQ(*p.vec[0].get_if<Item::Insert>()->insert.range(), (SliceRange{P, P + 1}));
  EXPECT_EQ(*p.vec[1].get_if<Item::Insert>()->insert.range(), (SliceRange{P, P + 1}));
  // Keeping 1 and deleting 2 of the 4 leaves the rest at offset 3. Both ranges look the same, so
  // the id alone shows which part this is.
  EXPECT_EQ(p.vec[1].get_if<Item::Insert>()->insert.id, IdFull(1, 3, 3));
}

TEST(SeqDeltaDebug, PrintsItsStructForm) {
  // The push and compose tests above compare this text, so a field missing from it would go
  // unchecked there.
  EXPECT_EQ(text(delta({retain(1), range(0, 2, 0), del(3)})),
            "Delta { vec: [Retain { retain: 1, attributes: () }, Insert { insert: SliceWithId { values: "
            "Left(SliceRange(0..2)), elem_id: None, id: IdFull { peer: 1, lamport: 0, counter: 0 } }, "
            "attributes: () }, Delete { delete: 3, attributes: () }] }");
}

}  // namespace
}  // namespace quib
