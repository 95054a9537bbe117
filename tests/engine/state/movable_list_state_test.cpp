// The movable-list state: inserts, moves, sets and deletes, diffs, child
// containers, and the snapshot body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/diff/rope_diff.h"
#include "engine/state/list_state.h"
#include "engine/state/list_value_decode.h"
#include "engine/state/movable_list_state.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

const ContainerIdx kIdx = ContainerIdx::pack(ContainerType::MovableList, 0);

QuibValue i64(std::int64_t v) { return QuibValue::from_i64(v); }

std::vector<std::int64_t> ints(const MovableListState& s) {
  std::vector<std::int64_t> out;
  for (const QuibValue& v : s.values()) out.push_back(v.as_i64() ? *v.as_i64() : -1);
  return out;
}

QuibResult<MovableListState> decode(std::span<const std::uint8_t> body) {
  auto value = decode_list_value(body);
  if (!value) return std::unexpected(value.error());
  return MovableListState::decode_snapshot(kIdx, value->first, value->second);
}

std::vector<std::uint8_t> encode(const MovableListState& s) {
  std::vector<std::uint8_t> out;
  s.encode_snapshot(out);
  return out;
}

// Values 0, 1, ... inserted by one op of peer 9 at counter 5, Lamport 20.
MovableListState filled(SharedArena& arena, int n) {
  MovableListState s(kIdx);
  std::vector<QuibValue> values;
  for (int i = 0; i < n; ++i) values.push_back(i64(i));
  s.apply_local_op(ListOpContent::Insert{arena.alloc_values(values), 0}, IdFull(9, 20, 5), arena);
  return s;
}

IdLp elem(int i) { return IdLp(9, static_cast<Lamport>(20 + i)); }

const char* const kPeer9 = "01 09 00 00 00 00 00 00 00";

TEST(MovableListSnapshot, PinnedBytesRoundTrip) {
  MovableListState empty(kIdx);
  const char* empty_body =
      "00 00 04"
      " 03 02 01 00 02 00 01 02 00 01"  // the leading record: 0 empty items, both flags true
      " 03 00 00 00 02 00 00 02 00 00";  // no item, moved or set rows
  EXPECT_EQ(to_hex(encode(empty)), to_hex(hex(empty_body)));
  ASSERT_TRUE(decode(hex(empty_body)));
  ASSERT_TRUE(decode(hex("00")));  // the form older files kept

  SharedArena arena;
  MovableListState s = filled(arena, 3);
  std::vector<std::uint8_t> value_section;
  encode_list_value(value_section, s.values());
  const std::string state = std::string(kPeer9) +
                            " 04 03 02 08 00 02 00 04 02 00 04"  // four records, 0 empty items, flags true
                            " 03 02 06 00 04 01 0A 04 02 04 01 1E 04 00"  // item ids as in a list
                            " 02 00 00 02 00 00";
  std::vector<std::uint8_t> bytes = encode(s);
  EXPECT_EQ(to_hex(bytes), to_hex(value_section) + " " + to_hex(hex(state)));
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(ints(*back), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(back->item_position(elem(2), ListMeasure::User), 2u);
  EXPECT_EQ(encode(*back), bytes);

  // After the first moves to a new item at the end, its old item left
  // empty (as a concurrent move that lost leaves it), and the middle one's
  // value is set: an empty item, a moved row and a set row; it reads back
  // the same.
  s.push_item(IdFull(9, 30, 8), std::nullopt);
  s.move_element(elem(0).compact(), IdLp(9, 30), false);
  s.apply_local_op(ListOpContent::Set{elem(2), i64(7)}, IdFull(9, 31, 9), arena);
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{1, 7, 0}));
  EXPECT_EQ(s.item_count(), 4u);
  std::vector<std::uint8_t> moved = encode(s);
  auto moved_back = decode(moved);
  ASSERT_TRUE(moved_back) << moved_back.error().message();
  EXPECT_EQ(ints(*moved_back), (std::vector<std::int64_t>{1, 7, 0}));
  EXPECT_EQ(moved_back->elements().at(elem(2).compact()).value_id, IdLp(9, 31));
  EXPECT_EQ(moved_back->elements().at(elem(0).compact()).pos, IdLp(9, 30));
  EXPECT_EQ(encode(*moved_back), moved);
}

// A document bounds each body by its op count. The item records hold one more than the elements (the
// leading record), so a list whose every op made a live element must still fit that bound.
TEST(MovableListSnapshot, AListOfOneLiveElementPerOpFitsTheOpCount) {
  for (int n : {1, 3}) {
    SCOPED_TRACE(n);
    SharedArena arena;
    std::vector<std::uint8_t> bytes = encode(filled(arena, n));
    auto value = decode_list_value(bytes);
    ASSERT_TRUE(value);
    auto back = MovableListState::decode_snapshot(kIdx, value->first, value->second, n);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->values().size(), static_cast<std::size_t>(n));
    EXPECT_FALSE(MovableListState::decode_snapshot(kIdx, value->first, value->second, n - 1));
  }
}

TEST(MovableListSnapshot, LeftoverRowsAndValuesAreIgnored) {
  // Two values (1, 2); each table reads up to its shortest column, and what the records do not take is
  // not in the state.
  std::vector<std::uint8_t> value_section;
  encode_list_value(value_section, std::vector<QuibValue>{i64(1), i64(2)});
  const std::string records = "03 02 06 00 02 00 03 02 00 03";  // three records, flags true
  const std::string ids = "03 02 04 00 04 01 00 02 02 04 01 28 02 00";  // (9, 0, L20), (9, 1, L21)
  struct Case {
    const char* name;
    std::string state;
    std::vector<std::int64_t> values;
  };
  const Case cases[] = {
      {"a flag column of two", "04 03 02 06 00 02 00 02 02 00 03 " + ids + " 02 00 00 02 00 00", {1}},
      {"no records at all", "04 03 00 00 00 " + ids + " 02 00 00 02 00 00", {}},
      {"more values than records", "04 03 02 04 00 02 00 02 02 00 02 " + ids + " 02 00 00 02 00 00", {1}},
      // Peer index 5 is past the table: a row nobody takes is not checked.
      {"a moved row nobody asks for", "04 " + records + " " + ids + " 02 02 01 0A 02 01 28 02 00 00", {1, 2}},
      {"a third item id row", "04 " + records + " 03 02 06 00 04 01 00 04 02 04 01 28 04 00 02 00 00 02 00 00",
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> b = value_section;
    std::vector<std::uint8_t> rest = hex(std::string(kPeer9) + " " + c.state);
    b.insert(b.end(), rest.begin(), rest.end());
    auto state = decode(b);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(ints(*state), c.values);
  }
}

TEST(MovableListSnapshot, CorruptBodiesAreErrors) {
  std::vector<std::uint8_t> value_section;
  encode_list_value(value_section, std::vector<QuibValue>{i64(1), i64(2)});
  auto body = [&](const std::string& state) {
    std::vector<std::uint8_t> b = value_section;
    std::vector<std::uint8_t> rest = hex(std::string(kPeer9) + " " + state);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  const std::string records = "03 02 06 00 02 00 03 02 00 03";  // three records, flags true
  const std::string ids = "03 02 04 00 04 01 00 02 02 04 01 28 02 00";  // (9, 0, L20), (9, 1, L21)
  ASSERT_TRUE(decode(body("04 " + records + " " + ids + " 02 00 00 02 00 00")));
  struct Case {
    const char* name;
    std::string state;
  };
  const Case cases[] = {
      {"three fields", "03 " + records + " " + ids + " 02 00 00"},
      {"two record columns", "04 02 02 06 00 02 00 03 " + ids + " 02 00 00 02 00 00"},
      {"an empty item without an id", "04 03 02 06 02 02 00 03 02 00 03 " + ids + " 02 00 00 02 00 00"},
      {"a moved element without its row",
       "04 03 02 06 00 03 00 02 01 02 00 03 " + ids + " 02 00 00 02 00 00"},
      {"item id columns shorter than the items", "04 " + records + " 03 02 04 00 02 01 00 02 04 01 28 02 00 00 02 00 00"},
      {"item peer index past the table", "04 " + records + " 03 02 04 02 04 01 00 02 02 04 01 28 02 00 00 02 00 00"},
      {"two items with one id", "04 " + records + " 03 02 04 00 02 04 00 03 03 28 00 02 00 00 02 00 00"},
      {"cut short", "04 " + records + " 03 02 04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode(body(c.state)));
  }
}

TEST(MovableListState, MovePositionsAndReads) {
  SharedArena arena;
  // A local move from user index 1 to 3 retires the item it leaves.
  MovableListState s = filled(arena, 5);
  MovedElement moved = s.apply_move(ListOpContent::Move{1, elem(1), 3}, IdFull(9, 40, 10));
  EXPECT_EQ(s.move_positions(moved), (std::pair<std::optional<std::size_t>, std::optional<std::size_t>>{std::nullopt, 3}));
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{0, 2, 3, 1, 4}));
  EXPECT_EQ(s.item_count(), 5u);
  EXPECT_EQ(s.item_position(elem(1), ListMeasure::IncludeDead), std::nullopt);
  EXPECT_EQ(s.item_position(IdLp(9, 40), ListMeasure::User), 3u);
  EXPECT_EQ(*s.element_at(3)->value.as_i64(), 1);
  EXPECT_EQ(s.element_at(5), nullptr);

  // A move that keeps the old item (a diff's move) from user index 1 to
  // after user index 3: old index 1, new index 4, counted with the old item.
  MovableListState kept = filled(arena, 4);
  kept.push_item(IdFull(9, 40, 10), std::nullopt);
  moved = kept.move_element(elem(1).compact(), IdLp(9, 40), false);
  EXPECT_EQ(kept.move_positions(moved), (std::pair<std::optional<std::size_t>, std::optional<std::size_t>>{1, 4}));
  EXPECT_EQ(ints(kept), (std::vector<std::int64_t>{0, 2, 3, 1}));
  EXPECT_EQ(kept.item_position(elem(1), ListMeasure::IncludeDead), 1u);  // the old item, now empty
}

TEST(MovableListState, ChildContainersAndDeletes) {
  SharedArena arena;
  MovableListState s = filled(arena, 2);
  ContainerID child = ContainerID::new_normal(ID(3, 1), ContainerType::Map);
  std::vector<QuibValue> one{QuibValue::from_container(child)};
  s.apply_local_op(ListOpContent::Insert{arena.alloc_values(one), 2}, IdFull(9, 50, 20), arena);
  EXPECT_EQ(s.get_child_index(child, ListMeasure::User), 2u);
  // Setting the same container keeps it; a plain value replaces and returns it.
  EXPECT_TRUE(s.apply_local_op(ListOpContent::Set{IdLp(9, 50), QuibValue::from_container(child)}, IdFull(9, 51, 21), arena).empty());
  EXPECT_EQ(s.get_child_index(child, ListMeasure::User), 2u);
  auto removed = s.apply_local_op(ListOpContent::Set{IdLp(9, 50), i64(5)}, IdFull(9, 52, 22), arena);
  EXPECT_EQ(removed, std::vector<ContainerID>{child});
  EXPECT_EQ(s.get_child_index(child, ListMeasure::User), std::nullopt);

  MovableListState d = filled(arena, 2);
  d.apply_local_op(ListOpContent::Insert{arena.alloc_values(one), 1}, IdFull(9, 60, 30), arena);
  auto gone = d.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{ID(9, 30), DeleteSpan{1, 2}}}, IdFull(9, 61, 31), arena);
  EXPECT_EQ(gone, std::vector<ContainerID>{child});
  EXPECT_EQ(d.get_child_index(child, ListMeasure::User), std::nullopt);
  EXPECT_EQ(ints(d), (std::vector<std::int64_t>{0}));
}

TEST(MovableListState, DiffsMoveAndSetByStamp) {
  SharedArena arena;
  MovableListState s = filled(arena, 3);
  // A move of element 0 to a new item at the end, as a diff.
  MovableListInnerDelta move;
  move.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Retain{3}});
  move.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Insert{{IdFull(2, 30, 0)}}});
  move.elements.emplace(elem(0).compact(), ElementDelta{IdLp(2, 30), i64(0), false, elem(0)});
  s.apply_diff(move, DiffCalcMode::Import);
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{1, 2, 0}));

  // In Import mode an older value loses; in Checkout it is written.
  MovableListInnerDelta older;
  older.elements.emplace(elem(1).compact(), ElementDelta{std::nullopt, i64(9), true, IdLp(1, 5)});
  s.apply_diff(older, DiffCalcMode::Import);
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{1, 2, 0}));
  s.apply_diff(older, DiffCalcMode::Checkout);
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{9, 2, 0}));

  // Deleting an item and re-placing its element keeps the element.
  MovableListInnerDelta replace;
  replace.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Delete{1}});
  replace.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Retain{3}});
  replace.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Insert{{IdFull(2, 40, 1)}}});
  replace.elements.emplace(elem(1).compact(), ElementDelta{IdLp(2, 40), i64(9), false, std::nullopt});
  s.apply_diff(replace, DiffCalcMode::Checkout);
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{2, 0, 9}));
  // A deleted item whose element nobody re-places takes the element along.
  MovableListInnerDelta drop;
  drop.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Retain{1}});
  drop.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Delete{1}});
  s.apply_diff(drop, DiffCalcMode::Checkout);
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{0, 9}));
  EXPECT_EQ(s.elements().size(), 2u);
}

}  // namespace
}  // namespace quib

namespace quib {
namespace {

// A list event applied to the values it was made against.
std::vector<std::int64_t> apply_event(std::vector<std::int64_t> old, const ListDelta& event, bool* any_from_move) {
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  for (const ListDeltaItem& item : event.iter()) {
    if (const auto* r = item.as_retain()) {
      for (std::uint64_t k = 0; k < r->len; ++k) out.push_back(old[at++]);
    } else if (const auto* rep = item.as_replace()) {
      for (const ValueOrHandler& v : rep->value) out.push_back(*v.as_value()->as_i64());
      if (rep->attr.from_move && any_from_move) *any_from_move = true;
      at += static_cast<std::size_t>(rep->del);
    }
  }
  while (at < old.size()) out.push_back(old[at++]);
  return out;
}

TEST(MovableListEvents, AMoveIsAnInsertFromMoveAndADelete) {
  SharedArena arena;
  MovableListState s = filled(arena, 3);  // A, B, C = 0, 1, 2
  MovableListInnerDelta move;
  move.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Retain{3}});
  move.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Insert{{IdFull(2, 30, 0)}}});
  move.elements.emplace(elem(0).compact(), ElementDelta{IdLp(2, 30), i64(0), false, elem(0)});
  EventDiff event = s.apply_diff_and_convert(move, DiffCalcMode::Import, arena);
  const ListDelta* d = list_delta_of(event);
  ASSERT_NE(d, nullptr);
  bool from_move = false;
  EXPECT_EQ(apply_event({0, 1, 2}, *d, &from_move), (std::vector<std::int64_t>{1, 2, 0}));
  EXPECT_TRUE(from_move);
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{1, 2, 0}));

  // A value set is a delete and a plain insert at the element's index; a
  // deleted item a delete.
  MovableListInnerDelta set;
  set.elements.emplace(elem(2).compact(), ElementDelta{std::nullopt, i64(9), true, IdLp(3, 50)});
  set.list.push_back(MovableListDeltaItem{MovableListDeltaItem::Delete{1}});
  EventDiff set_event = s.apply_diff_and_convert(set, DiffCalcMode::Import, arena);
  bool moved = false;
  // Item 0 is A's old, empty item: deleting it shows nothing.
  EXPECT_EQ(apply_event({1, 2, 0}, *list_delta_of(set_event), &moved), (std::vector<std::int64_t>{1, 9, 0}));
  EXPECT_FALSE(moved);
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{1, 9, 0}));
  EXPECT_EQ(s.item_count(), 3u);

  EventDiff whole = s.to_diff(arena);
  EXPECT_EQ(apply_event({}, *list_delta_of(whole), nullptr), (std::vector<std::int64_t>{1, 9, 0}));
}

}  // namespace
}  // namespace quib
