/*
 * Exercises decode_op_content, which picks an operation from the pair of container type and value
 * kind and resolves indexes through keys, peers and positions. The prop argument is a key index
 * for maps and a position for lists and texts. Inserted text and items go into the shared arena,
 * while a range delete carries no data and takes the next delete-start row, so ops have to be
 * decoded in the order the rows were written. Unknown container types keep the value for writing
 * back unchanged, and the last test covers the columns that hold the delete-start rows.
 */
#include "engine/encoding/op_content.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;
namespace ov = op_value;

constexpr PeerID kBlockPeer = 7;

// Key indexes run from 0 to 1, peer indexes from 0 to 2 and position indexes from 0 to 1; the
// tests use the next number as the first one out of range. Peer index 0 is the op's own peer.
struct Fixture {
  std::vector<InternalString> keys{InternalString("title"), InternalString("status")};
  std::vector<PeerID> peers{kBlockPeer, kPeerIdMax, 42};
  std::vector<std::vector<std::uint8_t>> positions{{0x80}, {0x7F, 0x80}};
  std::vector<DeleteStartRow> delete_rows{{2, 5, 3}, {0, 1, -2}};
  SharedArena arena;
  // Members are initialised in the order they are declared, so keys and peers have to stay above
  // this line, which reads them.
  OpRegisters registers{keys, peers, {}, {}};

  QuibResult<OpContent> decode(ContainerType type, std::int32_t prop, const OpValue& value, DeleteStartRows& rows,
                               Counter counter = 10) {
    return decode_op_content(type, prop, value, rows, arena, registers, positions, ID(kBlockPeer, counter));
  }
  QuibResult<OpContent> decode(ContainerType type, std::int32_t prop, const OpValue& value, Counter counter = 10) {
    // A fresh cursor per call starts again at the first row, so this form cannot show how
    // successive deletes share rows.
    DeleteStartRows rows(delete_rows);
    return decode(type, prop, value, rows, counter);
  }
};

OpValue nested_list(std::vector<QuibValue> items) { return ov::Nested{QuibValue::from_list(std::move(items))}; }

TEST(OpContentDecode, AcceptedPairs) {
  Fixture f;
  // Map: set and removal under the key at prop.
  auto set = f.decode(ContainerType::Map, 1, ov::Nested{QuibValue::from_string("open")});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set->as_map(), (MapSet{InternalString("status"), QuibValue::from_string("open")}));
  auto del = f.decode(ContainerType::Map, 0, ov::KeyDelete{});
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(*del->as_map(), (MapSet{InternalString("title"), std::nullopt}));

  // Text: the inserted text goes to the arena's text store.
  auto text = f.decode(ContainerType::Text, 3, ov::String<std::string_view>{"aéz"});
  ASSERT_TRUE(text.has_value());
  const auto* ins = text->as_list()->get_if<ListOpContent::InsertText>();
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(ins->slice.as_str(), "aéz");
  // Offsets in the text store count code points, not bytes: aéz has three characters but four
  // UTF-8 bytes, and the next insert starts at 3.
  EXPECT_EQ(ins->unicode_start, 0u);
  EXPECT_EQ(ins->unicode_len, 3u);
  EXPECT_EQ(ins->pos, 3u);
  auto again = f.decode(ContainerType::Text, 0, ov::String<std::string_view>{"xy"});
  EXPECT_EQ(again->as_list()->get_if<ListOpContent::InsertText>()->unicode_start, 3u);

  EXPECT_TRUE(f.decode(ContainerType::Text, 0, ov::Null{})->as_list()->is<ListOpContent::StyleEnd>());
  // The second number is a length, not an end: starting at prop 2, length 5 gives end 7. The
  // first, 4, becomes the style info.
  auto style = f.decode(ContainerType::Text, 2, ov::StyleOpen{4, 5, InternalString("bold"), QuibValue::from_bool(true)});
  ASSERT_TRUE(style.has_value());
  EXPECT_EQ(*style->as_list()->get_if<ListOpContent::StyleStart>(),
            (ListOpContent::StyleStart{2, 7, InternalString("bold"), QuibValue::from_bool(true), TextStyleInfo{4}}));

  // List and movable list inserts store their items in the arena.
  for (ContainerType t : {ContainerType::List, ContainerType::MovableList}) {
    auto insert = f.decode(t, 4, nested_list({QuibValue::from_i64(1), QuibValue::from_i64(2)}));
    ASSERT_TRUE(insert.has_value());
    const auto* i = insert->as_list()->get_if<ListOpContent::Insert>();
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->slice.len(), 2u);
    EXPECT_EQ(i->pos, 4u);
    EXPECT_EQ(f.arena.get_values(i->slice),
              (std::vector<QuibValue>{QuibValue::from_i64(1), QuibValue::from_i64(2)}));
  }

  // Movable list moves keep the low 32 bits of from and elem_lamport.
  auto move = f.decode(ContainerType::MovableList, 1, ov::ElementMove{(std::uint64_t{1} << 32) | 5, 2,
                                                                      (std::uint64_t{1} << 32) | 9});
  ASSERT_TRUE(move.has_value());
  // Prop is the destination, and the middle number is a peer index, so 2 gives peer 42.
  EXPECT_EQ(*move->as_list()->get_if<ListOpContent::Move>(), (ListOpContent::Move{5, IdLp(42, 9), 1}));
  auto mset = f.decode(ContainerType::MovableList, 0, ov::ElementSet{0, 3, QuibValue::from_i64(8)});
  ASSERT_TRUE(mset.has_value());
  EXPECT_EQ(*mset->as_list()->get_if<ListOpContent::Set>(),
            (ListOpContent::Set{IdLp(kBlockPeer, 3), QuibValue::from_i64(8)}));
}

TEST(OpContentDecode, DeletesTakeRowsInOpOrder) {
  Fixture f;
  f.delete_rows.push_back({0, 0, 1});  // never taken
  DeleteStartRows rows(f.delete_rows);
  // Row {2, 5, 3} supplies peer 42, counter 5 and length 3, and prop supplies position 9. The next
  // delete gets the second row only because both calls share this cursor; decoding them in the
  // other order would swap their targets.
  auto a = f.decode(ContainerType::Text, 9, ov::RangeDelete{}, rows);
  auto b = f.decode(ContainerType::List, 4, ov::RangeDelete{}, rows);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a->as_list()->get_if<ListOpContent::Delete>(),
            (ListOpContent::Delete{DeleteSpanWithId{ID(42, 5), DeleteSpan{9, 3}}}));
  // A backward delete keeps its negative length.
  EXPECT_EQ(*b->as_list()->get_if<ListOpContent::Delete>(),
            (ListOpContent::Delete{DeleteSpanWithId{ID(kBlockPeer, 1), DeleteSpan{4, -2}}}));
  // Rows left over are no error at this level, and taken() lets a caller notice them.
  EXPECT_EQ(rows.taken(), 2u);
}

TEST(OpContentDecode, TreeMoves) {
  Fixture f;
  using P = ov::IdTreeMove::Parent;
  // Target (7, 10) is the op's own id: a create under the root.
  auto create = f.decode(ContainerType::Tree, 0, ov::IdTreeMove{0, 10, 1, std::nullopt});
  ASSERT_TRUE(create.has_value());
  const auto* c = create->as_tree()->get_if<TreeOp::Create>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->target, TreeID(kBlockPeer, 10));
  EXPECT_FALSE(c->parent.has_value());
  EXPECT_EQ(to_hex(c->position.bytes()), "7F 80");

  auto move = f.decode(ContainerType::Tree, 0, ov::IdTreeMove{2, 3, 0, P{0, 10}});
  ASSERT_TRUE(move.has_value());
  const auto* m = move->as_tree()->get_if<TreeOp::Move>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->target, TreeID(42, 3));
  EXPECT_EQ(m->parent, TreeID(kBlockPeer, 10));

  // Under the deleted root it is a delete, whatever the position index.
  auto del = f.decode(ContainerType::Tree, 0, ov::IdTreeMove{2, 3, 999, P{1, std::numeric_limits<Counter>::max()}});
  ASSERT_TRUE(del.has_value());
  ASSERT_NE(del->as_tree()->get_if<TreeOp::Delete>(), nullptr);
  EXPECT_EQ(del->as_tree()->target(), TreeID(42, 3));
}

TEST(OpContentDecode, UnknownKindReencodesByteForByte) {
  // An op of an unknown container kind: decode, keep, write back.
  const char* payloads[][2] = {
      {"91", "03 AA BB CC"},          // Opaque 17
      {"0B", "08 01 00 07 01 09 00"},  // Nested map holding a list of a container
      {"10", "00 0A 00 00 01 05"},     // IdTreeMove
      {"04", "3F F0 00 00 00 00 00 00"},
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p[1]);
    Fixture f;
    auto bytes = hex(p[1]);
    ColumnCursor c(bytes);
    OpValueKind kind = op_value_kind_from_byte(hex(p[0])[0]);
    auto value = read_block_values(kind, c, f.keys, ID(kBlockPeer, 10));
    ASSERT_TRUE(value.has_value());
    // A negative prop is refused for known types such as Map, but here it has no known meaning and
    // is kept as it is.
    auto content = f.decode(ContainerType::unknown(9), -3, *value);
    ASSERT_TRUE(content.has_value());
    const UnknownOpContent* u = content->as_unknown();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->prop, -3);

    std::vector<InternalString> keys = f.keys;
    // Gives the index of an equal key, or appends it. Starting from the keys used for reading,
    // known names keep their indexes, without which the written bytes could differ.
    auto reg = [&](const InternalString& k) -> std::uint64_t {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == k) return i;
      }
      keys.push_back(k);
      return keys.size() - 1;
    };
    std::vector<std::uint8_t> out;
    auto w = write_op_values(to_encoded_value(*u->value), out, reg);
    EXPECT_EQ(w.kind, kind);
    EXPECT_EQ(op_value_kind_to_byte(w.kind), hex(p[0])[0]);
    EXPECT_EQ(to_hex(out), p[1]);
  }
}

TEST(OpContentDecode, MalformedOps) {
  Fixture f;
  struct Case {
    const char* what;
    ContainerType type;
    std::int32_t prop;
    OpValue value;
  };
  // Indexes equal to a list's length, negative positions and values that do not belong to the
  // container type all give the same error. For the style range, 10 + 4294967295 is 4294967305,
  // which no longer fits in 32 bits. A list insert needs a nested list, so a plain integer is
  // refused.
  const Case cases[] = {
      {"map key -1", ContainerType::Map, -1, ov::KeyDelete{}},
      {"map key = register length", ContainerType::Map, 2, ov::KeyDelete{}},
      {"text insert at a negative position", ContainerType::Text, -1, ov::String<std::string_view>{"a"}},
      {"style range past 32 bits", ContainerType::Text, 10, ov::StyleOpen{0, 0xFFFFFFFF, InternalString("b"), {}}},
      {"style at a negative position", ContainerType::Text, -4, ov::StyleOpen{0, 1, InternalString("b"), {}}},
      {"list insert at a negative position", ContainerType::List, -2, nested_list({QuibValue::null()})},
      {"list insert of a non-list", ContainerType::List, 0, ov::Nested{QuibValue::from_i64(1)}},
      {"move to a negative position", ContainerType::MovableList, -1, ov::ElementMove{0, 0, 0}},
      {"element peer out of range", ContainerType::MovableList, 0, ov::ElementSet{3, 0, {}}},
      {"string in a map", ContainerType::Map, 0, ov::String<std::string_view>{"x"}},
      {"key delete in a list", ContainerType::List, 0, ov::KeyDelete{}},
      {"element move in a list", ContainerType::List, 0, ov::ElementMove{0, 0, 0}},
      {"container ref in a text", ContainerType::Text, 0, ov::ContainerRef{0}},
      {"indexed tree move from a block", ContainerType::Tree, 0, ov::IndexedTreeMove{0, true, 0, 0}},
      {"tree subject peer out of range", ContainerType::Tree, 0, ov::IdTreeMove{3, 0, 0, std::nullopt}},
      {"tree position out of range", ContainerType::Tree, 0, ov::IdTreeMove{0, 0, 2, std::nullopt}},
      {"tree parent peer out of range", ContainerType::Tree, 0,
       ov::IdTreeMove{0, 0, 0, ov::IdTreeMove::Parent{3, 0}}},
      {"nested value in a tree", ContainerType::Tree, 0, ov::Nested{{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = f.decode(c.type, c.prop, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<QuibError::DecodeDataCorruptionError>());
  }
}

TEST(OpContentDecode, MalformedDeletes) {
  Fixture f;
  struct Case {
    const char* what;
    std::int32_t prop;
    std::vector<DeleteStartRow> rows;
  };
  // A backward run of -3 from position 1 would cover 1, 0 and -1. The length 2^31 is one more than
  // the largest signed 32-bit number.
  const Case cases[] = {
      {"no delete-start row left", 0, {}},
      {"negative position", -1, {{0, 0, 1}}},
      {"backward run below position 0", 1, {{0, 0, -3}}},
      {"peer index out of range", 0, {{3, 0, 1}}},
      {"length beyond a counter", 0, {{0, 0, std::int64_t{1} << 31}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteStartRows rows(c.rows);
    auto r = f.decode(ContainerType::Text, c.prop, ov::RangeDelete{}, rows);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<QuibError::DecodeDataCorruptionError>());
  }
}

TEST(DeleteStartRecord, RoundTripAndFraming) {
  std::vector<DeleteStartRow> rows{{0, 5, 3}, {1, 9, -2}, {1, 9, 1}};
  std::vector<std::uint8_t> out;
  encode_delete_starts(rows, out);
  EXPECT_EQ(out[0], 3);
  ColumnCursor c(out);
  auto back = decode_delta_rle_columns(c);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, rows);

  // A field count below 3 is refused; more fields are left unread.
  std::vector<std::uint8_t> two = out;
  two[0] = 2;
  ColumnCursor c2(two);
  auto r2 = decode_delta_rle_columns(c2);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().variant(), ColumnarError(WireError::kDeserializeCustom).variant());
  std::vector<std::uint8_t> four = out;
  four[0] = 4;
  four.push_back(0x00);
  ColumnCursor c4(four);
  EXPECT_EQ(*decode_delta_rle_columns(c4), rows);

  // Columns of unequal length give as many rows as the shortest, whichever column it is; more rows than
  // allowed are damaged.
  struct Uneven {
    const char* bytes;
    std::vector<DeleteStartRow> rows;
  };
  // Each column is its byte length followed by runs. A run starts with a zigzag count: positive
  // repeats one value, negative lists that many. In the second row 05 is -3, and the three steps
  // of 02, each +1, give counters 1, 2, 3; 04 02 is two steps of +1, giving lengths 1 and 2. Two
  // peers and two lengths leave two rows.
  const Uneven uneven[] = {
      {"03 03 03 00 00 02 01 00 02 01 00", {{0, 0, 0}}},           // peers 2, counters 1, lengths 1
      {"03 02 04 00 04 05 02 02 02 02 04 02", {{0, 1, 1}, {0, 2, 2}}},  // counters 1 2 3 against two rows
      {"03 02 04 00 02 04 00 00", {}},                              // no lengths
  };
  for (const Uneven& u : uneven) {
    auto bytes = hex(u.bytes);
    ColumnCursor cu(bytes);
    auto got = decode_delta_rle_columns(cu);
    ASSERT_TRUE(got.has_value()) << u.bytes;
    EXPECT_EQ(*got, u.rows) << u.bytes;
  }
  // The limit is inclusive: three rows fail against 2 and pass against 3.
  ColumnCursor c_max(out);
  EXPECT_FALSE(decode_delta_rle_columns(c_max, 2).has_value());
  ColumnCursor c_fits(out);
  EXPECT_TRUE(decode_delta_rle_columns(c_fits, 3).has_value());
}

}  // namespace
}  // namespace quib
