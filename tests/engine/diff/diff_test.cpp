// Composition and emptiness of diff records.
#include <gtest/gtest.h>

#include "engine/diff/diff.h"
#include "engine/diff/rope_diff.h"

namespace quib {
namespace {

MapValue mv(std::int64_t v, Lamport lamp, PeerID peer) { return MapValue{QuibValue::from_i64(v), lamp, peer}; }

// The second delta was applied after the first, so its entry is the key's
// state after both: a checkout back in time writes older stamps and
// removals (absent entries).
TEST(MapDeltaCompose, TheLaterEntryWins) {
  struct Case {
    const char* name;
    std::optional<std::optional<MapValue>> a;  // outer none: key not in a
    // The key is in b in every case, so none has one meaning here: b removes the key.
    std::optional<MapValue> b;
    std::optional<MapValue> expected;
  };
  const Case cases[] = {
      {"new key", std::nullopt, mv(1, 1, 1), mv(1, 1, 1)},
      {"equal stamp", std::optional<MapValue>(mv(1, 5, 2)), mv(2, 5, 2), mv(2, 5, 2)},
      {"higher peer", std::optional<MapValue>(mv(1, 5, 2)), mv(2, 5, 3), mv(2, 5, 3)},
      {"lower lamport", std::optional<MapValue>(mv(1, 5, 2)), mv(2, 4, 9), mv(2, 4, 9)},
      {"absent in b removes", std::optional<MapValue>(mv(1, 5, 2)), std::nullopt, std::nullopt},
      {"absent in a is replaced", std::optional<MapValue>(std::nullopt), mv(2, 1, 1), mv(2, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapDelta a, b;
    // Unwraps the outer level only. An inner none is still stored, as an entry that removes the
    // key, which differs from leaving the key out of a.
    if (c.a) a.updated.emplace(InternalString("k"), *c.a);
    b.updated.emplace(InternalString("k"), c.b);
    auto r = compose(StateDiff(make_raw_map_diff(a)), StateDiff(make_raw_map_diff(b)));
    ASSERT_TRUE(r);
    // at() throws when the key is missing, so a removal has to survive as an entry without a
    // value. Dropping the key would lose the removal for whoever applies the result.
    EXPECT_EQ(map_delta_of(*r->as_internal())->updated.at(InternalString("k")), c.expected);
  }
}

TEST(StateDiffCompose, MismatchedPairsHandTheFirstBack) {
  MapDelta one;
  one.updated.emplace(InternalString("k"), mv(1, 1, 1));
  StateDiff raw(make_raw_map_diff(one));
  StateDiff event(make_event_map_diff(ResolvedMapDelta{}));
  // One side is raw and the other is an event, so there is no common form to compose in. The error
  // carries the first operand back, and its single key tells it from the event map, which has
  // none.
  auto r = compose(raw, event);
  ASSERT_FALSE(r);
  EXPECT_EQ(map_delta_of(*r.error().as_internal())->updated.size(), 1u);
  // Even an empty first operand is refused instead of giving the second one. Two Unknown diffs are
  // refused too, although their forms match.
  EXPECT_FALSE(compose(StateDiff(), raw));
  EXPECT_FALSE(compose(StateDiff(RawDiff(RawDiff::Unknown{})), StateDiff(RawDiff(RawDiff::Unknown{}))));
}

// Builds a rope that changes nothing but does hold an item, which is the border case for
// emptiness.
template <class Rope>
Rope retain_only() {
  Rope rope;
  rope.push_retain(2);
  return rope;
}

TEST(DiffEmptiness, ByKind) {
  MapDelta deleted;
  // The entry is present and has a stamp but no value: a deletion, which counts as a change.
  deleted.updated.emplace(InternalString("k"), MapValue{std::nullopt, 1, 1});
  // The list part stays empty, so is_empty has to look at the elements as well to see this change.
  MovableListInnerDelta element_only;
  element_only.elements.emplace(CompactIdLp(1, 0), ElementDelta{IdLp(1, 0), QuibValue::from_i64(1), true, IdLp(1, 0)});
  struct Case {
    const char* name;
    StateDiff diff;
    bool empty;
  };
  // Emptiness goes by the items held, not by their effect: a lone Retain alters nothing, yet
  // counts as not empty. The last row fills the payload by default construction instead of through
  // a make function.
  const Case cases[] = {
      {"none", StateDiff(), true},
      {"raw unknown", StateDiff(RawDiff(RawDiff::Unknown{})), true},
      {"event unknown", StateDiff(EventDiff(EventDiff::Unknown{})), true},
      {"map without keys", StateDiff(make_raw_map_diff(MapDelta{})), true},
      {"map with a deleted key", StateDiff(make_raw_map_diff(deleted)), false},
      {"list without items", StateDiff(make_raw_list_diff(SeqDelta{})), true},
      {"list of only a retain", StateDiff(make_raw_list_diff(SeqDelta{{SeqDeltaItem::retain(3)}})), false},
      {"tree without items", StateDiff(make_raw_tree_diff(TreeDelta{})), true},
      {"event tree without items", StateDiff(make_event_tree_diff(TreeDiff{})), true},
      {"movable list without items", StateDiff(make_raw_movable_list_diff(MovableListInnerDelta{})), true},
      {"movable list with an element change", StateDiff(make_raw_movable_list_diff(element_only)), false},
      {"rich-text rope without items", StateDiff(make_raw_richtext_diff(RichtextRawDelta())), true},
      {"rich-text rope of a retain", StateDiff(make_raw_richtext_diff(retain_only<RichtextRawDelta>())), false},
      {"text event without items", StateDiff(make_event_text_diff(TextDelta())), true},
      {"text event of a retain", StateDiff(make_event_text_diff(retain_only<TextDelta>())), false},
      {"list event without items", StateDiff(make_event_list_diff(ListDelta())), true},
      {"list event of a retain", StateDiff(make_event_list_diff(retain_only<ListDelta>())), false},
      {"empty rope payloads", StateDiff(RawDiff(RawDiff::RichtextRaw{})), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_empty(c.diff), c.empty);
  }
}

TEST(StateDiffCompose, ListsComposeTreesAppendMovableListsRefuse) {
  SeqDelta insert{{SeqDeltaItem::insert(SliceWithId{SliceRange{0, 3}, std::nullopt, IdFull(1, 0, 0)})}};
  SeqDelta drop_middle{{SeqDeltaItem::retain(1), SeqDeltaItem::del(1)}};
  auto list = compose(StateDiff(make_raw_list_diff(insert)), StateDiff(make_raw_list_diff(drop_middle)));
  ASSERT_TRUE(list);
  // This checks that compose hands raw lists on to SeqDelta::compose. The rules of that
  // composition have their own tests.
  EXPECT_EQ(*seq_delta_of(*list->as_internal()), SeqDelta::compose(insert, drop_middle));

  auto node = [](Counter c) {
    return TreeDiffItem{TreeID(1, c), TreeDiffItem::Delete{TreeParent(TreeParent::Root{}), 0}};
  };
  // One node in the first diff and two in the second, so the sizes differ and the order shows in
  // the result.
  TreeDiff first{{node(1)}}, second{{node(2), node(3)}};
  auto raw_node = [](Counter c) {
    return TreeDeltaItem{TreeID(1, c), TreeDeltaItem::UnCreate{}, IdFull(1, 0, c)};
  };
  TreeDelta raw_first{{raw_node(1)}}, raw_second{{raw_node(2), raw_node(3)}};
  auto raw_tree = compose(StateDiff(make_raw_tree_diff(raw_first)), StateDiff(make_raw_tree_diff(raw_second)));
  auto event_tree = compose(StateDiff(make_event_tree_diff(first)), StateDiff(make_event_tree_diff(second)));
  ASSERT_TRUE(raw_tree);
  ASSERT_TRUE(event_tree);
  const TreeDelta* raw = tree_delta_of(*raw_tree->as_internal());
  ASSERT_EQ(raw->diff.size(), 3u);
  // Tree diffs are appended, first operand first: counters 1, then 2 and 3. Checking both ends
  // catches a swapped order. The event form below follows the same rule.
  EXPECT_EQ(raw->diff[0].target, TreeID(1, 1));
  EXPECT_EQ(raw->diff[2].target, TreeID(1, 3));
  const TreeDiff* t = tree_diff_of(*event_tree->as_external());
  ASSERT_EQ(t->diff.size(), 3u);
  EXPECT_EQ(t->diff[0].target, TreeID(1, 1));
  EXPECT_EQ(t->diff[2].target, TreeID(1, 3));

  MovableListInnerDelta one;
  one.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Delete{1}});
  // Both sides are raw movable lists and the second is even empty, yet the pair is refused. The
  // first comes back with its one delete, so nothing is lost.
  auto refused = compose(StateDiff(make_raw_movable_list_diff(one)), StateDiff(make_raw_movable_list_diff({})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(movable_list_delta_of(*refused.error().as_internal())->list.size(), 1u);
  EXPECT_FALSE(compose(StateDiff(make_raw_list_diff(insert)), StateDiff(make_raw_tree_diff(raw_first))));
}

TEST(StateDiffCompose, RopesComposeAndLeaveTheirOperandsShared) {
  // Insert "abc", then delete its middle character.
  AppendOnlyBytes text;
  text.push_str("abc");
  TextDelta insert;
  insert.push_insert(StringSlice::from_bytes(text.slice(0, 3)));
  TextDelta drop_middle;
  drop_middle.push_retain(1);
  drop_middle.push_delete(1);
  StateDiff first(make_event_text_diff(insert));
  // A second handle on the first operand. compose must not edit the payload in place while this
  // one can still see it, and the length of 3 checked below proves that it did not.
  const StateDiff shared = first;
  auto composed = compose(first, StateDiff(make_event_text_diff(drop_middle)));
  ASSERT_TRUE(composed);
  std::string got;
  // as_replace() is dereferenced for each item, so this loop needs a result made of Replace items
  // alone. A Retain left over from the second delta would break it.
  for (const TextDeltaItem& item : text_delta_of(*composed->as_external())->iter()) {
    got += item.as_replace()->value.as_str();
  }
  EXPECT_EQ(got, "ac");
  EXPECT_EQ(text_delta_of(*shared.as_external())->len(), 3u) << "composition changed a shared payload";

  SharedArena arena;
  const std::vector<QuibValue> values = {QuibValue::from_i64(1), QuibValue::from_i64(2)};
  ListDelta list_insert = list_delta_from_values(values, arena);
  ListDelta list_drop;
  // Deletes the first of the two inserted values, which leaves a data length of 1 and no trace of
  // the deleted insert in it.
  list_drop.push_delete(1);
  auto list = compose(StateDiff(make_event_list_diff(list_insert)), StateDiff(make_event_list_diff(list_drop)));
  ASSERT_TRUE(list);
  EXPECT_EQ(list_delta_of(*list->as_external())->len(), 1u);

  RichtextRawDelta chunk;
  chunk.insert_values(0, RichtextStateChunk(TextChunk(BytesSlice::from_str("xy"), IdFull(1, 0, 0))));
  RichtextRawDelta raw_drop;
  // Removes the "x" out of a chunk that holds "xy". The chunk is cut rather than dropped, so one
  // item with "y" remains.
  raw_drop.delete_range(0, 1);
  auto raw = compose(StateDiff(make_raw_richtext_diff(chunk)), StateDiff(make_raw_richtext_diff(raw_drop)));
  ASSERT_TRUE(raw);
  const RichtextRawDelta* r = richtext_raw_delta_of(*raw->as_internal());
  ASSERT_EQ(r->item_count(), 1u);
  EXPECT_EQ(r->iter().next()->as_replace()->value.as_text()->as_str(), "y");

  // Ropes of different kinds, or a rope with another form, are refused.
  EXPECT_FALSE(compose(StateDiff(make_event_text_diff(insert)), StateDiff(make_event_list_diff(list_drop))));
  EXPECT_FALSE(compose(StateDiff(make_raw_richtext_diff(chunk)), StateDiff(make_event_text_diff(insert))));
  // Event diffs can also be composed without the StateDiff wrapper, and a list with a map is
  // refused there as well.
  EXPECT_FALSE(compose(EventDiff(make_event_list_diff(list_insert)), EventDiff(make_event_map_diff({}))));
}

}  // namespace
}  // namespace quib
