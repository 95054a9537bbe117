// Items, appends and the builder of delta ropes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/shared_arena/shared_arena.h"
#include "engine/delta/list_delta.h"
#include "engine/delta/text_delta.h"
#include "tests/engine/delta/delta_model.h"

namespace quib {
namespace {

using TI = TextDeltaItem;
using LI = ListDeltaItem;
using ListKind = DeltaRopeKind<ListDeltaValues, ListDeltaMeta>;

// Gives a StringSlice over a BytesSlice, unlike StringSlice(std::string), which owns its text. The
// cases below rely on the difference: a view refuses an insertion and does not join owned text.
StringSlice view(std::string_view text) { return StringSlice::from_bytes(BytesSlice::from_str(text)); }
TextMeta meta(std::string key, std::int64_t v) {
  TextMeta m;
  m.map.emplace(std::move(key), QuibValue::from_i64(v));
  return m;
}
// Gives the n consecutive integers from `from` on. Keep n at 8 or less, since push on a full
// ListDeltaValues aborts the process.
ListDeltaValues ints(std::int64_t from, std::size_t n) {
  ListDeltaValues v;
  for (std::size_t i = 0; i < n; ++i) v.push(ValueOrHandler(QuibValue::from_i64(from + static_cast<std::int64_t>(i))));
  return v;
}
std::vector<QuibValue> int_values(std::size_t n) {
  std::vector<QuibValue> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(QuibValue::from_i64(static_cast<std::int64_t>(i)));
  return out;
}
// Gives the number of values in each item, with 0 for a Retain. Deletes are left out, so a Replace
// that only deletes also gives 0.
std::vector<std::size_t> value_counts(const std::vector<LI>& items) {
  std::vector<std::size_t> out;
  for (const LI& item : items) out.push_back(item.as_replace() ? item.as_replace()->value.size() : 0);
  return out;
}

TEST(DeltaItem, LengthsAndText) {
  // Three values and two deletes: data_len counts the values alone (3), while rle_len adds the
  // deletes (3 + 2 = 5). DeltaLen holds the two in that order. A Retain has no deletes, so both of
  // its lengths are the same.
  const LI replace = LI::replace(ints(0, 3), {}, 2);
  EXPECT_EQ(replace.data_len(), 3u);
  EXPECT_EQ(replace.rle_len(), 5u);
  EXPECT_EQ(ListKind::element_cache(replace), (DeltaLen{3, 5}));
  EXPECT_EQ(ListKind::element_cache(LI::retain(4)), (DeltaLen{4, 4}));
  EXPECT_TRUE(LI::retain(0).empty());
  EXPECT_TRUE(LI::insert(ListDeltaValues()).empty());
  EXPECT_EQ(debug_string(DeltaLen{4, 6}), "Len { data_len: 4, delta_len: 6 }");
  EXPECT_EQ(debug_string(TI::retain(3)), "Retain { len: 3, attr: TextMeta({}) }");
  EXPECT_EQ(debug_string(LI::replace(ints(7, 1), {}, 2)),
            "Replace { value: ArrayVec([Value(I64(7))]), attr: ListDeltaMeta { from_move: false }, delete: 2 }");
}

TEST(DeltaItem, SplitMovesDeletesWithTheValue) {
  struct Case {
    // An offset in rle_len units. The item under test has 3 values and 4 deletes, so 1 falls
    // inside the value and 3 or more falls in the deletes.
    std::uint64_t at;
    LI left, right;
  };
  const Case cases[] = {
      // Inside the value: all deletes go right.
      {1, LI::replace(ints(0, 1), {}, 0), LI::replace(ints(1, 2), {true}, 4)},
      // In the deletes: they divide; the right part is a plain delete.
      {5, LI::replace(ints(0, 3), {true}, 2), LI::delete_(2)},
      {3, LI::replace(ints(0, 3), {true}, 0), LI::delete_(4)},
  };
  // At 5, the 3 values use up the first part of the offset and 2 deletes stay left, leaving 4 - 2
  // = 2 for the right. At 3, on the border, the left part keeps no delete and all 4 go right. That
  // right part has no value, so it also loses the attribute.
  for (const Case& c : cases) {
    LI item = LI::replace(ints(0, 3), {true}, 4);
    LI right = item.split(c.at);
    // The left part keeps the attribute in every case.
    LI want_left = c.left;
    // The first row spells its left part without the attribute. Composing it in here lets the
    // three rows share one comparison.
    want_left.compose_attr({true});
    EXPECT_EQ(item, want_left) << "at " << c.at << ": " << debug_string(item);
    EXPECT_EQ(right, c.right) << "at " << c.at << ": " << debug_string(right);
  }
  // split shortens the item in place to the first 2 and returns the remaining 3. Both halves of a
  // Retain keep the attribute.
  LI retain = LI::retain(5, {true});
  EXPECT_EQ(retain.split(2), LI::retain(3, {true}));
  EXPECT_EQ(retain, LI::retain(2, {true}));
}

TEST(DeltaItem, MergeAndInsert) {
  const TextMeta x = meta("x", 1), y = meta("y", 1);
  // Deletes are not compared; attributes and joining values are.
  EXPECT_TRUE(LI::replace(ints(0, 5), {}, 2).can_merge(LI::replace(ints(5, 3), {}, 1)));
  // 6 + 3 = 9 values do not fit in an array of 8, whereas the 5 + 3 above fill it exactly. The
  // attributes are equal here, so the size alone decides.
  EXPECT_FALSE(LI::replace(ints(0, 6), {}, 0).can_merge(LI::insert(ints(6, 3))));
  EXPECT_FALSE(LI::insert(ints(0, 1), {true}).can_merge(LI::insert(ints(1, 1))));
  EXPECT_FALSE(LI::retain(1).can_merge(LI::insert(ints(1, 1))));
  EXPECT_TRUE(TI::retain(1, x).can_merge(TI::retain(2, x)));
  EXPECT_FALSE(TI::retain(1, x).can_merge(TI::retain(2, y)));

  struct Case {
    const char* what;
    TI into;
    std::uint64_t at;
    TI other;
    std::optional<TI> want;  // none: handed back
  };
  // Owned text with room to spare: "ac" in a capacity of 32. The rows that insert into it depend
  // on that free space, and the row with a view shows the refusal when there is none.
  StringSlice roomy = StringSlice::with_capacity(32);
  ASSERT_TRUE(roomy.try_insert(0, StringSlice(std::string("ac"))));
  const Case cases[] = {
      {"empty values: deletes add whatever the attributes", TI::replace(StringSlice(), x, 1), 0,
       TI::replace(StringSlice(), y, 2), TI::replace(StringSlice(), x, 3)},
      {"retains with equal attributes", TI::retain(2, x), 1, TI::retain(3, x), TI::retain(5, x)},
      {"retains with other attributes", TI::retain(2, x), 1, TI::retain(3, y), std::nullopt},
      {"a retain into a replace", TI::replace(roomy, {}, 0), 1, TI::retain(3), std::nullopt},
      {"into spare capacity, deletes add", TI::replace(roomy, {}, 1), 1, TI::replace(StringSlice(std::string("b")), {}, 2),
       TI::replace(StringSlice(std::string("abc")), {}, 3)},
      {"an offset in the deletes goes after the value", TI::replace(roomy, {}, 2), 3,
       TI::insert(StringSlice(std::string("d"))), TI::replace(StringSlice(std::string("acd")), {}, 2)},
      {"a view takes no insertion", TI::insert(view("ac")), 1, TI::insert(StringSlice(std::string("b"))), std::nullopt},
      {"other attributes", TI::replace(roomy, x, 0), 1, TI::insert(StringSlice(std::string("b"))), std::nullopt},
  };
  for (const Case& c : cases) {
    // Work on copies, because try_insert changes the target and takes the other item as an lvalue.
    // The row must stay intact for the comparisons that follow.
    TI item = c.into;
    TI other = c.other;
    bool taken = item.try_insert(c.at, other);
    EXPECT_EQ(taken, c.want.has_value()) << c.what;
    // A refusal must leave the target exactly as it was, so the expected value falls back to the
    // starting item.
    EXPECT_EQ(item, c.want.value_or(c.into)) << c.what << ": " << debug_string(item);
    // The argument stays unchanged whether it was taken or not, so after a refusal the caller
    // still holds the whole item.
    EXPECT_EQ(other, c.other) << c.what;
  }
}

TEST(DeltaRope, AppendsJoinTheLastItem) {
  const TextMeta x = meta("x", 1);
  TextDelta rope;
  // Items of length zero must not enter the rope, even when they carry an attribute. All four ways
  // of adding one are tried.
  rope.push_retain(0, x);
  rope.push_delete(0);
  rope.push_insert(StringSlice(), x);
  rope.push(TI::replace(StringSlice(), x, 0));
  EXPECT_TRUE(rope.empty());

  // A delete joins a Replace of any value and attribute.
  rope.push(TI::replace(view("ab"), x, 1));
  rope.push_delete(3);
  EXPECT_EQ(rope.items(), (std::vector<TI>{TI::replace(view("ab"), x, 4)}));
  // After a Retain it is a Replace of the default value.
  rope.push_retain(2);
  // This joins the Retain before it (2 + 1 = 3), as both have the default attribute.
  rope.push_retain(1);
  rope.push_delete(2);
  EXPECT_EQ(rope.items(), (std::vector<TI>{TI::replace(view("ab"), x, 4), TI::retain(3), TI::delete_(2)}));
  // Walks to the end so that `last` points at the item inside the rope. The pointer is used before
  // the next push, which may change that item.
  const TI* last = nullptr;
  for (const TI& item : rope.iter()) last = &item;
  // The delete was stored with an empty value that already has room for 32 bytes. That room is
  // what lets "cd" below enter the same item rather than start a new one.
  EXPECT_EQ(last->as_replace()->value.capacity(), 32u);
  // The default value gathers a short owned insert, even after its delete.
  rope.push_insert(StringSlice(std::string("cd")));
  EXPECT_EQ(rope.items().back(), TI::replace(StringSlice(std::string("cd")), {}, 2));
  // The items are "ab" with 4 deletes, a Retain of 3 and "cd" with 2 deletes. The data length is 2
  // + 3 + 2 = 7, and the 6 deletes bring the delta length to 13.
  EXPECT_EQ(rope.len(), 7u);
  EXPECT_EQ(rope.delta_len(), 13u);
  EXPECT_TRUE(delta_model::well_formed(rope));
}

TEST(DeltaRope, OwnedTextJoinsWithinTheFirstStringsCapacity) {
  // The two texts need 10 + 30 = 40 bytes. A capacity of 40 just holds them in one item, and 39
  // forces a second, though the data length is 40 either way.
  for (std::size_t capacity : {40u, 39u}) {
    StringSlice first = StringSlice::with_capacity(capacity);
    ASSERT_TRUE(first.try_insert(0, StringSlice(std::string(10, 'a'))));
    TextDelta rope;
    rope.push_insert(std::move(first));
    rope.push_insert(StringSlice(std::string(30, 'b')));
    EXPECT_EQ(rope.item_count(), capacity >= 40 ? 1u : 2u) << capacity;
    EXPECT_EQ(rope.len(), 40u);
  }
  // Views of one buffer join when they touch, and never with owned text.
  AppendOnlyBytes buffer;
  buffer.push_str("abcd");
  TextDelta rope;
  rope.push_insert(StringSlice::from_bytes(buffer.slice(0, 2)));
  // Bytes 0..2 and 2..4 are neighbours in the same buffer, so one slice can cover both. The front
  // item is still a slice afterwards, so joining did not turn it into owned text.
  rope.push_insert(StringSlice::from_bytes(buffer.slice(2, 4)));
  rope.push_insert(StringSlice(std::string("e")));
  ASSERT_EQ(rope.item_count(), 2u);
  EXPECT_TRUE(rope.items().front().as_replace()->value.is_slice());
}

TEST(DeltaRope, BuilderJoinsListValuesUpToEight) {
  struct Case {
    const char* what;
    LI last;
    std::vector<std::size_t> want_counts;
    std::uint64_t want_last_delete;
  };
  const Case cases[] = {
      {"5 + 3 join, the delete stays", LI::replace(ints(0, 5), {}, 2), {8}, 2},
      {"6 + 3 is more than 8", LI::replace(ints(0, 6), {}, 0), {6, 3}, 0},
      {"other attributes", LI::replace(ints(0, 1), {true}, 0), {1, 3}, 0},
  };
  for (const Case& c : cases) {
    ListDeltaBuilder b;
    const LI::Replace& r = *c.last.as_replace();
    // The delete is pushed between the two inserts, yet the second insert must still reach the
    // first value across it. Where r.del is 0, the delete_ call adds nothing. The builder is moved
    // from, so each case makes its own.
    ListDelta rope = std::move(b).insert(r.value, r.attr).delete_(r.del).insert(ints(100, 3)).build();
    std::vector<LI> items = rope.items();
    EXPECT_EQ(value_counts(items), c.want_counts) << c.what;
    EXPECT_EQ(items.back().as_replace()->del, c.want_last_delete) << c.what;
  }

  SharedArena arena;
  ListDelta many = insert_many(ListDeltaBuilder(), int_values(20), {}, arena).build();
  EXPECT_EQ(value_counts(many.items()), (std::vector<std::size_t>{8, 8, 4}));
  EXPECT_EQ(many.len(), 20u);

  // Zero lengths in the chain neither add items nor break a run, so 2 + 1 retained and 2 + 1
  // deleted give one item each.
  TextDelta text = TextDeltaBuilder().retain(0).retain(2).retain(1).delete_(0).delete_(2).delete_(1).build();
  EXPECT_EQ(text.items(), (std::vector<TI>{TI::retain(3), TI::delete_(3)}));
}

TEST(DeltaRope, FromValuesGathersArraysOfEight) {
  SharedArena arena;
  std::vector<QuibValue> values = int_values(19);
  const ContainerID child = ContainerID::new_normal(ID(1, 2), ContainerType::Map);
  // The 20th value, so it lands at index 3 of the third array, after 16, 17 and 18.
  values.push_back(QuibValue::from_container(child));
  ListDelta rope = list_delta_from_values(values, arena);
  std::vector<LI> items = rope.items();
  EXPECT_EQ(value_counts(items), (std::vector<std::size_t>{8, 8, 4}));
  for (const LI& item : items) EXPECT_EQ(item.as_replace()->del, 0u);
  const ValueOrHandler& last = items.back().as_replace()->value[3];
  // A container value becomes a handler rather than a plain value. Its index must be the one the
  // arena holds for that id, since building the delta registers the child there.
  ASSERT_TRUE(last.as_handler());
  EXPECT_EQ(last.as_handler()->id, child);
  EXPECT_EQ(arena.id_to_idx(child), std::optional<ContainerIdx>(last.as_handler()->idx));
  EXPECT_EQ(*items[1].as_replace()->value[0].as_value(), QuibValue::from_i64(8));
  EXPECT_TRUE(list_delta_from_values({}, arena).empty());
}

TEST(DeltaRope, ChopRemovesTrailingPlainRetains) {
  const TextMeta x = meta("x", 1);
  TextDelta rope = TextDelta::from_items({TI::insert(view("a")), TI::retain(3, x), TI::retain(3), TI::retain(2)});
  // Pushed Retains with equal attributes join: the last two are one item.
  EXPECT_EQ(rope.item_count(), 3u);
  rope.chop();
  EXPECT_EQ(rope.items(), (std::vector<TI>{TI::insert(view("a")), TI::retain(3, x)}));
  // A second chop changes nothing: the rope now ends in a Retain with an attribute, which is a
  // real change and must stay.
  rope.chop();
  EXPECT_EQ(rope.item_count(), 2u);
  TextDelta only = TextDelta::from_items({TI::retain(4)});
  only.chop();
  EXPECT_TRUE(only.empty());
}

TEST(DeltaRope, LongRopesStayConsistent) {
  // Enough items for several levels of the tree, then edits in the middle.
  TextDelta rope;
  for (int i = 0; i < 500; ++i) {
    rope.push_insert(view("ab"));
    // A different value of "k" each time keeps neighbouring items apart, so the 500 rounds give
    // 1000 items and 500 * (2 + 1) = 1500 in data length.
    rope.push_retain(1, meta("k", i));
  }
  EXPECT_EQ(rope.item_count(), 1000u);
  EXPECT_EQ(rope.len(), 1500u);
  auto x = delta_model::old_seq<TextMeta>(600);
  auto tokens = [](const StringSlice& s) {
    std::vector<std::string> out;
    for (char c : s.as_str()) out.emplace_back(1, c);
    return out;
  };
  auto before = delta_model::apply(rope, x, tokens);
  // The delete starts at 7, between the two letters of the third "ab", and ends at 707, just
  // before a Retain. So it cuts one item and swallows many whole ones before the attribute is
  // applied to the next 3.
  TextDelta del = TextDeltaBuilder().retain(7).delete_(700).retain(3, meta("z", 1)).build();
  // The model applies the two deltas one after the other. The composed rope, applied once to the
  // same old sequence, must give the same result.
  auto want = delta_model::apply(del, *before, tokens);
  rope.compose(del);
  EXPECT_TRUE(delta_model::well_formed(rope));
  EXPECT_EQ(delta_model::apply(rope, x, tokens), want);
}

TEST(DeltaRopeDeathTest, ArrayVecHoldsAtMostEight) {
  ListDeltaValues full = ints(0, 8);
  // The statement runs in a child process, so `full` still has its 8 values here for the next
  // check.
  EXPECT_DEATH(full.push(ValueOrHandler(QuibValue())), "full ArrayVec");
  EXPECT_DEATH(full.extend_from_slice(ints(0, 1)), "more than 8");
  ListDeltaValues five = ints(0, 5);
  EXPECT_EQ(five.clone_range(1, 3), ints(1, 2));
  // split_off returns the tail from index 2 on (2, 3, 4) and leaves 0 and 1 behind. The end of
  // clone_range above is exclusive: 1..3 copies two values.
  EXPECT_EQ(five.split_off(2), ints(2, 3));
  EXPECT_EQ(five, ints(0, 2));
  // merge aborts on a pair for which can_merge answers false, so callers have to ask first.
  EXPECT_DEATH(LI::retain(1).merge(LI::insert(ints(0, 1))), "merging a Replace into a Retain");
}

}  // namespace
}  // namespace quib
