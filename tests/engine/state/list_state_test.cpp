// The list state: element edits and local ops, diffs, child containers,
// and the snapshot body.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/diff/rope_diff.h"
#include "engine/state/list_state.h"
#include "engine/state/list_value_decode.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

// Packed directly, with no container registered in an arena; decode() passes the same index, so
// encoded and decoded states share it.
const ContainerIdx kIdx = ContainerIdx::pack(ContainerType::List, 0);

QuibValue i64(std::int64_t v) { return QuibValue::from_i64(v); }
// Equal counters give equal ids, so a test can call child(3) again to look up the element it
// inserted earlier.
QuibValue child(Counter c) { return QuibValue::from_container(ContainerID::new_normal(ID(3, c), ContainerType::Map)); }

// An element that is not an integer reads as -1, so compare through this only lists of
// non-negative integers.
std::vector<std::int64_t> ints(const ListState& s) {
  std::vector<std::int64_t> out;
  for (const QuibValue& v : s.values()) out.push_back(v.as_i64() ? *v.as_i64() : -1);
  return out;
}

// The value section has to be decoded first, because both of its results feed decode_snapshot. A
// failure in either step comes back as an error of the whole body.
QuibResult<ListState> decode(std::span<const std::uint8_t> body) {
  auto value = decode_list_value(body);
  if (!value) return std::unexpected(value.error());
  return ListState::decode_snapshot(kIdx, value->first, value->second);
}

TEST(ListStateSnapshot, PinnedBytesRoundTrip) {
  ListState empty(kIdx);
  std::vector<std::uint8_t> out;
  empty.encode_snapshot(out);
  // An empty list still writes a full state section: no values, no peers, then one field of three
  // columns, each of length 0.
  EXPECT_EQ(to_hex(out), "00 00 01 03 00 00 00");
  ASSERT_TRUE(decode(out));
  EXPECT_TRUE(decode(out)->is_empty());
  // Older files kept only the empty value section.
  ASSERT_TRUE(decode(hex("00")));

  // Three values inserted by one op of peer 9 at counter 5, Lamport 20.
  ListState s(kIdx);
  // The arguments are peer, Lamport, counter. insert_batch gives each value the next id and leaves
  // the variable just past the batch, so three values move Lamport 20 to 23 and counter 5 to 8.
  IdFull id(9, 20, 5);
  std::vector<QuibValue> values{i64(1), i64(2), i64(3)};
  s.insert_batch(0, values, id);
  EXPECT_EQ(id, IdFull(9, 23, 8));
  std::vector<std::uint8_t> bytes;
  s.encode_snapshot(bytes);
  std::vector<std::uint8_t> value_section;
  encode_list_value(value_section, values);
  // Each column starts with its length in bytes. Run lengths and values are zigzag coded: 06 is a
  // run of 3, 0A is 5 and 1E is 15, while the run length 01 is -1, meaning one literal value
  // follows. The Lamport column holds the difference from the counter, here 20 - 5 = 15 on every
  // row.
  const std::string state =
      "01 09 00 00 00 00 00 00 00"  // one peer, 9
      " 01 03"                       // one field of three columns
      " 02 06 00"                    // peer index: a run of three 0
      " 04 01 0A 04 02"              // counters 5, 6, 7: deltas 5, then a run of two 1
      " 04 01 1E 04 00";             // Lamport - counter 15: delta 15, then a run of two 0
  EXPECT_EQ(to_hex(bytes), to_hex(value_section) + " " + to_hex(hex(state)));

  // Lamport times are rebuilt as counter plus difference: 5 + 15, 6 + 15 and 7 + 15.
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  std::vector<Lamport> lamports;
  back->for_each([&](const Elem& e) { lamports.push_back(e.id.lamport); });
  EXPECT_EQ(lamports, (std::vector<Lamport>{20, 21, 22}));
  std::vector<std::uint8_t> again;
  back->encode_snapshot(again);
  EXPECT_EQ(again, bytes);
}

// The three id columns are read side by side and the rows end with the first column to run out.
// Peer, counter and Lamport columns of 2, 3 and 2 entries give two rows, and an empty column gives
// none.
TEST(ListStateSnapshot, RowsFollowTheShortestIdColumn) {
  // Two values, then the state section of each case; values past the last row are not in the state.
  std::vector<std::uint8_t> value_section;
  encode_list_value(value_section, std::vector<QuibValue>{i64(1), i64(2)});
  const std::string peer9 = "01 09 00 00 00 00 00 00 00 ";
  struct Case {
    const char* name;
    std::string state;
    std::size_t len;
  };
  const Case cases[] = {
      {"one row for two values", peer9 + "01 03 02 01 00 02 01 00 02 01 00", 1},
      {"a counter column of three", peer9 + "01 03 02 04 00 02 06 00 02 04 00", 2},
      {"a peer column of one", peer9 + "01 03 02 02 00 02 04 00 02 04 00", 1},
      {"an empty Lamport column", peer9 + "01 03 02 04 00 02 04 00 00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> b = value_section;
    std::vector<std::uint8_t> rest = hex(c.state);
    b.insert(b.end(), rest.begin(), rest.end());
    auto state = decode(b);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->len(), c.len);
    // The value must be cut to the rows as well, not returned as the value section held it.
    EXPECT_EQ(state->get_value().as_list()->get().size(), c.len);
  }
}

// Too few rows are accepted, as the test above shows, but more rows than values are an error,
// since an id would have no element. A missing state section is accepted only after an empty value
// section.
TEST(ListStateSnapshot, CorruptBodiesAreErrors) {
  // Two values, then the state section of each case.
  std::vector<QuibValue> two{i64(1), i64(2)};
  std::vector<std::uint8_t> value_section;
  encode_list_value(value_section, two);
  const std::string peer9 = "01 09 00 00 00 00 00 00 00 ";
  auto body = [&](const std::string& state) {
    std::vector<std::uint8_t> b = value_section;
    std::vector<std::uint8_t> rest = hex(state);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  // ids (9, 0, 0) twice: each column a run of two 0.
  ASSERT_TRUE(decode(body(peer9 + "01 03 02 04 00 02 04 00 02 04 00")));
  struct Case {
    const char* name;
    std::string state;
  };
  // Some cases decoded: FF FF 01 claims 32767 peers; a peer column of 04 02 is index 1 twice in a
  // table of one peer; a column length of 05 is followed by a single byte.
  const Case cases[] = {
      {"values but no state", ""},
      {"peer table cut short", "01 09 00 00"},
      {"peer count beyond the bytes", "FF FF 01"},
      {"field count 0", "00 00"},
      {"two columns", peer9 + "01 02 02 04 00 02 04 00"},
      {"more rows than values", peer9 + "01 03 02 06 00 02 06 00 02 06 00"},
      {"peer index past the table", peer9 + "01 03 02 04 02 02 04 00 02 04 00"},
      // counter 0 and Lamport - counter -1: a Lamport time below 0.
      {"Lamport below zero", peer9 + "01 03 02 04 00 02 04 00 03 03 01 00"},
      {"a column cut short", peer9 + "01 03 02 04 00 02 04 00 05 04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode(body(c.state)));
  }
}

TEST(ListStateEdits, LocalOpsAgainstAModel) {
  SharedArena arena;
  ListState s(kIdx);
  std::vector<std::int64_t> model;
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(3);
  for (int step = 0; step < 2000; ++step) {
    // An empty model must insert, because the delete branch takes a remainder by a bound that
    // would be zero.
    if (model.empty() || rng() % 3 != 0) {
      // The position may equal the size, which appends.
      std::size_t pos = rng() % (model.size() + 1);
      std::vector<QuibValue> batch{i64(step), i64(step + 100000)};
      SliceRange slice = arena.alloc_values(batch);
      // Each step uses two ids, so Lamport and counter advance by two per step and no two elements
      // share an id.
      s.apply_local_op(ListOpContent::Insert{slice, pos}, IdFull(1, static_cast<Lamport>(step * 2), step * 2), arena);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), {step, step + 100000});
    } else {
      std::size_t len = 1 + rng() % std::min<std::size_t>(model.size(), 5);
      // end lies between len and the size, so the removed range [end - len, end) always fits. With
      // size 3 and len 2, end is 2 or 3.
      std::size_t end = len + rng() % (model.size() - len + 1);
      // Backward: atoms at end - 1, end - 2, ...
      s.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{ID(1, 0), DeleteSpan{static_cast<std::int64_t>(end) - 1,
                                                                                    -static_cast<std::int64_t>(len)}}},
                       IdFull(1, 0, 0), arena);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(end - len), model.begin() + static_cast<std::ptrdiff_t>(end));
    }
    ASSERT_EQ(s.len(), model.size());
  }
  EXPECT_EQ(ints(s), model);

  // A backward delete of length 3 at 5 removes 3, 4 and 5.
  ListState six(kIdx);
  IdFull id(1, 0, 0);
  // Seven values, so that an element remains on each side of the deleted span and a shift by one
  // would show.
  std::vector<QuibValue> vals{i64(0), i64(1), i64(2), i64(3), i64(4), i64(5), i64(6)};
  six.insert_batch(0, vals, id);
  six.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{ID(1, 3), DeleteSpan{5, -3}}}, id, arena);
  EXPECT_EQ(ints(six), (std::vector<std::int64_t>{0, 1, 2, 6}));
}

TEST(ListStateEdits, ChildContainersFollowTheirElements) {
  SharedArena arena;
  ListState s(kIdx);
  IdFull id(1, 0, 0);
  std::vector<QuibValue> vals{i64(0), child(1), i64(2), child(3), i64(4)};
  s.insert_batch(0, vals, id);
  ContainerID one = *child(1).as_container(), three = *child(3).as_container();
  EXPECT_EQ(s.get_child_index(three), 3u);
  EXPECT_EQ(s.child_containers(), (std::vector<ContainerID>{one, three}));
  s.remove(0);
  // The index is a current position, so removing an element in front moves the child from 3 to 2.
  EXPECT_EQ(s.get_child_index(three), 2u);

  // A delete over both children returns them in list order.
  std::vector<ContainerID> removed =
      s.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{ID(1, 1), DeleteSpan{0, 3}}}, id, arena);
  // The list was child 1, 2, child 3, 4 before this delete, so the span of three also covers a
  // plain value, which is not reported.
  EXPECT_EQ(removed, (std::vector<ContainerID>{one, three}));
  EXPECT_EQ(s.get_child_index(one), std::nullopt);
  EXPECT_EQ(s.get_child_index(three), std::nullopt);
  // Only the plain value 4 is left, and deleting it reports no containers.
  EXPECT_TRUE(s.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{ID(1, 4), DeleteSpan{0, 1}}}, id, arena).empty());

  // Decoding registers child containers too.
  ListState c(kIdx);
  std::vector<QuibValue> kids{i64(9), child(7)};
  c.insert_batch(0, kids, id);
  std::vector<std::uint8_t> bytes;
  c.encode_snapshot(bytes);
  auto back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_child_index(*child(7).as_container()), 1u);
}

TEST(ListStateDiff, AppliesRetainsInsertsAndDeletes) {
  SharedArena arena;
  ListState s(kIdx);
  IdFull id(1, 0, 0);
  std::vector<QuibValue> vals{i64(0), i64(1), i64(2), i64(3)};
  s.insert_batch(0, vals, id);
  std::vector<QuibValue> added{i64(7), i64(8)};
  SliceRange range = arena.alloc_values(added);
  SeqDelta delta;
  delta.push(SeqDeltaItem::retain(1));
  delta.push(SeqDeltaItem::del(2));
  // An insert can carry its values in two forms: a range in the arena, or one value held directly.
  SliceWithId from_arena, held;
  from_arena.values = range;
  from_arena.id = IdFull(2, 5, 0);
  held.values = i64(9);
  held.id = IdFull(2, 9, 2);
  delta.push(SeqDeltaItem::insert(from_arena));
  delta.push(SeqDeltaItem::retain(1));
  delta.push(SeqDeltaItem::insert(held));
  // Applying a delta changes the state, so the converting path needs its own copy of the same
  // start, with a fresh id because insert_batch advanced the first.
  ListState twin(kIdx);
  IdFull twin_id(1, 0, 0);
  twin.insert_batch(0, vals, twin_id);
  s.apply_diff(delta, arena);
  // From 0 1 2 3: keep 0, drop 1 and 2, add 7 and 8, keep 3, add 9.
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{0, 7, 8, 3, 9}));
  EventDiff event = twin.apply_diff_and_convert(delta, arena);
  EXPECT_EQ(ints(twin), ints(s));
  std::vector<ListDeltaItem> items = list_delta_of(event)->items();
  ASSERT_EQ(items.size(), 4u);  // retain 1, delete 2 with 7 8, retain 1, insert 9
  // The delete and the insert that follows it merge into one replace item.
  EXPECT_EQ(items[1].as_replace()->del, 2u);
  EXPECT_EQ(items[1].as_replace()->value.size(), 2u);

  // Ten inserted values come as 8 and 2; a container value as its handle.
  ListState ten(kIdx);
  std::vector<QuibValue> many;
  for (int i = 0; i < 9; ++i) many.push_back(i64(i));
  // As the tenth value, the child lands at index 1 of the second chunk.
  many.push_back(child(5));
  SliceWithId run;
  run.values = arena.alloc_values(many);
  run.id = IdFull(4, 0, 0);
  SeqDelta insert;
  insert.push(SeqDeltaItem::insert(run));
  std::vector<ListDeltaItem> chunks = list_delta_of(ten.apply_diff_and_convert(insert, arena))->items();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].as_replace()->value.size(), 8u);
  ASSERT_EQ(chunks[1].as_replace()->value.size(), 2u);
  const ContainerHandle* handle = chunks[1].as_replace()->value[1].as_handler();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->id, *child(5).as_container());
  // Describing the whole state as a diff splits the ten elements the same way, into 8 and 2.
  EXPECT_EQ(list_delta_of(ten.to_diff(arena))->items().size(), 2u);
}

}  // namespace
}  // namespace quib
