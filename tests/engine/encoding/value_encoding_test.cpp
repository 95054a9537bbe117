/*
 * Pins the byte form of op values in both directions, and the refusal of damaged input. Writing
 * goes through a Keys register that turns each key into an index, and reading resolves those
 * indices against the same register's list, so both halves of a round trip must share one Keys.
 * The kind of a value travels beside its payload, not in it, which is why the reader has to be
 * told it. Container ids are not in the bytes either: the reader builds them from the peer and
 * counter of the op it is given.
 */
#include "engine/encoding/value_encoding.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;
namespace ov = op_value;

// A key register over a vector, as the block encoder keeps one.
struct Keys {
  std::vector<InternalString> list;
  // Gives the index of a key already held, or appends the key and gives the new last index.
  // Nothing is reordered or removed, so an index handed out earlier stays valid. With a and b
  // listed, asking for b gives 1 and asking for c appends it and gives 2.
  std::uint64_t operator()(const InternalString& k) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == k) return i;
    }
    list.push_back(k);
    return list.size() - 1;
  }
};

// Writes one value into an empty buffer and returns it as hex text. The writer's own report is
// checked on the way: its byte count must match what reached the buffer, and its kind must be the
// value's. Keys met while writing are added to the caller's register.
std::string payload(const OpValue& v, Keys& keys) {
  std::vector<std::uint8_t> out;
  auto w = write_op_values(v, out, keys);
  EXPECT_EQ(w.bytes, out.size());
  EXPECT_EQ(w.kind, v.kind());
  return to_hex(out);
}

// Decodes one value of the given kind from the front of the bytes. Text and byte values in the
// result point into those bytes, so a caller that looks at such a value must keep the buffer
// alive. The cursor is dropped here, so bytes left over go unnoticed.
QuibResult<OpValue> read(OpValueKind kind, const std::vector<std::uint8_t>& bytes, const Keys& keys,
                         ID op_id = ID(1, 10)) {
  ColumnCursor c(bytes);
  return read_block_values(kind, c, keys.list, op_id);
}

// Decodes a bare nested value, which starts with its own kind byte, as part of an op with this
// peer and counter. The input must be used up to its last byte. A failed read is recorded and
// gives null, so the caller carries on with a value of the wrong type.
QuibValue nested_of(const char* bytes, PeerID peer, Counter counter, std::span<const InternalString> keys = {}) {
  auto b = hex(bytes);
  ColumnCursor c(b);
  auto v = read_nested_value(c, keys, peer, counter);
  EXPECT_TRUE(v.has_value());
  EXPECT_TRUE(c.at_end());
  return v ? *v : QuibValue::null();
}

// Integers are stored seven bits to a byte, low bits first, with the high bit meaning that more
// follows. Signed ones end once bit 6 of the last byte agrees with the sign: 63 fits in 3F, but 64
// would read as negative in one byte and becomes C0 00. Unsigned 300 is 2 * 128 + 44, hence AC 02.
TEST(OpValueEncoding, PayloadsBothWays) {
  using Bytes = std::span<const std::uint8_t>;
  // The case below holds only a span over this array, so the array must live as long as the table.
  static const std::uint8_t opaque_data[] = {0xAB, 0xCD};
  struct Case {
    OpValue value;
    const char* bytes;
  };
  // Parts that can be absent shorten the payload. An indexed tree move whose flag is 01 drops its
  // parent index, so the value must carry 0 there to compare equal after reading. In an id tree
  // move, flag 00 is followed by the parent's two numbers and 01 by nothing. Its counter is
  // widened to 64 bits and written unsigned, so -1 takes nine FF and a 01. Lengths of text count
  // UTF-8 bytes, three for "hé".
  const Case cases[] = {
      {ov::Null{}, ""},
      {ov::True{}, ""},
      {ov::False{}, ""},
      {ov::KeyDelete{}, ""},
      {ov::RangeDelete{}, ""},
      {ov::I64{-1}, "7F"},
      {ov::I64{63}, "3F"},
      {ov::I64{64}, "C0 00"},
      {ov::I64{-65}, "BF 7F"},
      {ov::I64{std::numeric_limits<std::int64_t>::min()}, "80 80 80 80 80 80 80 80 80 7F"},
      {ov::I64{std::numeric_limits<std::int64_t>::max()}, "FF FF FF FF FF FF FF FF FF 00"},
      {ov::Int32{-2}, "7E"},
      {ov::Double{1.0}, "3F F0 00 00 00 00 00 00"},
      {ov::String<std::string_view>{""}, "00"},
      {ov::String<std::string_view>{"hé"}, "03 68 C3 A9"},
      {ov::Binary<Bytes>{Bytes()}, "00"},
      {ov::ContainerRef{300}, "AC 02"},
      {ov::Nested{QuibValue::from_i64(5)}, "03 05"},
      {ov::StyleOpen{4, 3, InternalString("bold"), QuibValue::from_bool(true)}, "04 03 00 01"},
      {ov::IndexedTreeMove{2, false, 1, 5}, "02 00 01 05"},
      {ov::IndexedTreeMove{2, true, 1, 0}, "02 01 01"},
      {ov::ElementMove{1, 0, 5}, "01 00 05"},
      {ov::ElementSet{0, 3, QuibValue::null()}, "00 03 00"},
      {ov::IdTreeMove{0, 10, 0, std::nullopt}, "00 0A 00 01"},
      {ov::IdTreeMove{1, -1, 2, ov::IdTreeMove::Parent{0, 7}}, "01 FF FF FF FF FF FF FF FF FF 01 02 00 00 07"},
      {ov::Opaque<Bytes>{17, Bytes(opaque_data)}, "02 AB CD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Keys keys;
    // Writing comes first because it fills the register that the read below looks its key indices
    // up in.
    EXPECT_EQ(payload(c.value, keys), c.bytes);
    auto bytes = hex(c.bytes);  // the decoded value borrows these
    auto back = read(c.value.kind(), bytes, keys);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
  }
}

TEST(OpValueEncoding, KindBytes) {
  // The high bit marks a kind that has no name here: 17 is written as 0x80 + 17 = 0x91, and
  // reading takes the bit off again. A marked byte whose low seven bits match a named kind gives
  // that named kind, as 0x85 does. Named kinds are written unmarked.
  EXPECT_EQ(op_value_kind_from_byte(0x91), static_cast<OpValueKind>(17));
  EXPECT_EQ(op_value_kind_to_byte(static_cast<OpValueKind>(17)), 0x91);
  EXPECT_EQ(op_value_kind_from_byte(0x85), OpValueKind::kString);
  EXPECT_EQ(op_value_kind_to_byte(OpValueKind::kIdTreeMove), 16);
}

TEST(OpValueEncoding, ValuelessKindsConsumeNothing) {
  // One cursor serves the whole test. The five kinds without a payload must leave it at 0, or the
  // integer 5 and the one-byte string after it would be read from the wrong place.
  auto bytes = hex("05 01 61");
  ColumnCursor c(bytes);
  for (auto kind : {OpValueKind::kNull, OpValueKind::kTrue, OpValueKind::kFalse, OpValueKind::kKeyDelete,
                    OpValueKind::kRangeDelete}) {
    ASSERT_TRUE(read_block_values(kind, c, {}, ID(1, 1)).has_value());
    EXPECT_EQ(c.position(), 0u);
  }
  // Consecutive payloads come one after the other.
  ASSERT_TRUE(read_block_values(OpValueKind::kI64, c, {}, ID(1, 1)).has_value());
  auto s = read_block_values(OpValueKind::kString, c, {}, ID(1, 1));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(std::get<ov::String<std::string_view>>(s->v).text, "a");
  EXPECT_TRUE(c.at_end());
}

TEST(OpValueEncoding, NestedContainerIds) {
  // A list of two containers: each item is an atom of its own.
  QuibValue list = nested_of("07 02 09 00 09 01", 9, 10);
  // The list is 07, its count 02, then two items of 09 and a container kind. The op's counter is
  // 10, so item i gets counter 10 + i.
  const auto& items = list.as_list()->get();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[0].as_container(), ContainerID::new_normal(ID(9, 10), ContainerType::Map));
  EXPECT_EQ(*items[1].as_container(), ContainerID::new_normal(ID(9, 11), ContainerType::List));

  // Map entries all take the op's counter.
  std::vector<InternalString> keys{InternalString("a"), InternalString("b")};
  QuibValue map = nested_of("08 02 00 09 00 01 09 01", 9, 10, keys);
  EXPECT_EQ(*map.as_map()->get().at("a").as_container(), ContainerID::new_normal(ID(9, 10), ContainerType::Map));
  EXPECT_EQ(*map.as_map()->get().at("b").as_container(), ContainerID::new_normal(ID(9, 10), ContainerType::List));

  // Inside an item of an outermost list, the item's counter; a container
  // kind of 5 or more is kept.
  QuibValue deep = nested_of("07 02 00 07 02 09 05 08 01 00 09 03", 9, 10, keys);
  // Item 0 is a null and still uses up counter 10, so everything inside item 1 gets 11. The inner
  // list does not count on from there: both of its containers share 11, even the one inside a map.
  const auto& inner = deep.as_list()->get()[1].as_list()->get();
  EXPECT_EQ(*inner[0].as_container(), ContainerID::new_normal(ID(9, 11), ContainerType::unknown(5)));
  EXPECT_EQ(*inner[1].as_map()->get().at("a").as_container(), ContainerID::new_normal(ID(9, 11), ContainerType::Tree));
  // The kind is a whole byte: 128 and more are unknown kinds as well.
  EXPECT_EQ(*nested_of("09 C8", 9, 10).as_container(), ContainerID::new_normal(ID(9, 10), ContainerType::unknown(200)));

  // The counter saturates at the largest Counter.
  QuibValue top = nested_of("07 02 09 00 09 00", 9, std::numeric_limits<Counter>::max());
  // The second item would need the largest counter plus one, which a signed type cannot hold, so
  // it repeats the first item's counter.
  EXPECT_EQ(top.as_list()->get()[1].as_container()->as_normal()->counter, std::numeric_limits<Counter>::max());

  // A nested map naming one key twice keeps the second value.
  QuibValue dup = nested_of("08 02 00 03 01 00 03 02", 9, 10, keys);
  EXPECT_EQ(dup.as_map()->get().size(), 1u);
  EXPECT_EQ(dup.as_map()->get().at("a"), QuibValue::from_i64(2));
}

TEST(OpValueEncoding, NestedWriterRegistersKeys) {
  QuibValueMap m;
  m.emplace("k", QuibValue::from_container(ContainerID::new_normal(ID(3, 4), ContainerType::Text)));
  Keys keys;
  // With index 0 already taken, the map's key must come out as index 1, which shows that the
  // writer uses the caller's register and not one of its own.
  keys(InternalString("other"));
  std::vector<std::uint8_t> out;
  write_nested_value(out, QuibValue::from_map(std::move(m)), keys);
  // A map, one entry, key index 1, a container, kind 02 for Text. The container's peer 3 and
  // counter 4 appear nowhere, since a reader derives them from the op.
  EXPECT_EQ(to_hex(out), "08 01 01 09 02");
  ASSERT_EQ(keys.list.size(), 2u);
  EXPECT_EQ(keys.list[1], "k");
}

TEST(OpValueEncoding, MalformedInput) {
  Keys keys;
  keys(InternalString("a"));
  struct Case {
    OpValueKind kind;
    const char* bytes;
  };
  // Each input breaks one rule, and each must end in a corruption error. A tenth integer byte has
  // room for bit 63 alone, so 02 overflows an unsigned value, and a signed one may only repeat its
  // sign there. The item counts are 1 + 2^28, one above the limit. The register holds one key, so
  // index 1 is the first that is out of range.
  const Case cases[] = {
      {OpValueKind::kDouble, "3F F0 00 00 00 00 00"},               // seven bytes
      {OpValueKind::kI64, "80 80 80 80 80 80 80 80 80 01"},        // tenth byte neither 00 nor 7F
      {OpValueKind::kI64, "80"},
      {OpValueKind::kContainerRef, "FF FF FF FF FF FF FF FF FF 02"},
      {OpValueKind::kString, "05 61"},                               // length past the input
      {OpValueKind::kString, "02 C3 28"},                            // not UTF-8
      {OpValueKind::kNested, "07 81 80 80 80 01"},                   // 2^28 + 1 items
      {OpValueKind::kNested, "08 81 80 80 80 01"},
      {OpValueKind::kNested, "08 01 01 00"},                         // key index = register length
      {OpValueKind::kNested, "0A"},                                  // nested kind above 9
      {OpValueKind::kNested, "09"},                                  // kind byte missing
      {OpValueKind::kNested, "05 02 C3 28"},
      {OpValueKind::kStyleOpen, "04 03 01 00"},                      // key index = register length
      {OpValueKind::kStyleOpen, "04"},
      {OpValueKind::kIdTreeMove, "00 0A 00"},                        // missing flag byte
      {OpValueKind::kIdTreeMove, "00 0A 00 00 01"},                  // parent counter missing
      {OpValueKind::kIndexedTreeMove, "00 00 01"},                   // parent missing
      {OpValueKind::kElementSet, "00 03"},
      {static_cast<OpValueKind>(40), "03 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The byte buffer is a temporary that ends with this statement, so only the error is looked at
    // afterwards.
    auto r = read(c.kind, hex(c.bytes), keys);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<QuibError::DecodeDataCorruptionError>());
  }

  // 2^28 items pass the bound check and fail only when the input ends.
  auto bound = read(OpValueKind::kNested, hex("07 80 80 80 80 01 00"), keys);
  ASSERT_FALSE(bound.has_value());
  // The largest unsigned value accepted is nine FF and 01.
  auto big = read(OpValueKind::kContainerRef, hex("FF FF FF FF FF FF FF FF FF 01"), keys);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(std::get<ov::ContainerRef>(big->v).index, std::numeric_limits<std::uint64_t>::max());
  // A flag byte of 2 means no parent, and the value ends after it.
  auto no_parent = read(OpValueKind::kIdTreeMove, hex("00 0A 00 02"), keys);
  ASSERT_TRUE(no_parent.has_value());
  EXPECT_FALSE(std::get<ov::IdTreeMove>(no_parent->v).parent.has_value());
}

TEST(OpValueEncoding, DeepNesting) {
  std::vector<std::uint8_t> deep;
  // Each pass opens a list of one item, and the null after the loop fills the innermost. The bytes
  // are complete at every level, so the refusal has to come from the depth and not from missing
  // input.
  for (int i = 0; i < 100'000; ++i) {
    deep.push_back(0x07);
    deep.push_back(0x01);
  }
  deep.push_back(0x00);
  Keys keys;
  auto r = read(OpValueKind::kNested, deep, keys);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<QuibError::DecodeDataCorruptionError>());
}

TEST(OpValueEncoding, StoredFormRoundTrip) {
  static const std::uint8_t data[] = {1, 2, 3};
  OpValue values[] = {ov::Opaque<std::span<const std::uint8_t>>{99, data}, ov::String<std::string_view>{"text"},
                      ov::Nested{QuibValue::from_string("shared")}};
  for (const OpValue& v : values) {
    // Converting to the stored form and back must keep the kind and the content, also for kind 99,
    // which has no type of its own and travels as opaque bytes.
    StoredOpValue stored = to_stored_value(v);
    EXPECT_EQ(stored.kind(), v.kind());
    EXPECT_EQ(to_encoded_value(stored), v);
  }
}

}  // namespace
}  // namespace quib
