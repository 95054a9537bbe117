/*
 * Pins the byte and text forms of container ids and of the kinds they carry. An id is either a
 * root, identified by a name, or a normal one, identified by a pair of numbers, and the first byte
 * holds the kind together with a flag for roots. Tests encode an id, compare it with hex text and
 * parse it back, then cover malformed input, trailing bytes, equality and hashing. Kinds below 128
 * come back unchanged; larger ones do not fit beside the flag and come back as a different unknown
 * kind.
 */
#include "engine/common/container_id.h"

#include <gtest/gtest.h>

#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

TEST(ContainerTypeTest, CodesAndNames) {
  struct Case {
    ContainerType type;
    std::uint8_t code;
    const char* text;
  };
  // Codes 0 to 4 are the known kinds; other codes are kept as unknown with their number, so
  // converting to a byte and back loses nothing.
  const Case cases[] = {
      {ContainerType::Map, 0, "Map"},
      {ContainerType::List, 1, "List"},
      {ContainerType::Text, 2, "Text"},
      {ContainerType::Tree, 3, "Tree"},
      {ContainerType::MovableList, 4, "MovableList"},
      {ContainerType::unknown(7), 7, "Unknown(7)"},
      {ContainerType::unknown(127), 127, "Unknown(127)"},
      {ContainerType::unknown(128), 128, "Unknown(128)"},
      {ContainerType::unknown(255), 255, "Unknown(255)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.to_u8(), c.code);
    EXPECT_EQ(ContainerType::from_u8(c.code), c.type);
    EXPECT_EQ(fmt::format("{}", c.type), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.type), c.text);
  }
  EXPECT_NE(ContainerType::unknown(7), ContainerType::unknown(8));
  // 7 and 135 share their low seven bits, so equality must compare the full code.
  EXPECT_NE(ContainerType::unknown(7), ContainerType::unknown(135));
}

// The byte form has 7 bits for the kind beside the root flag: a kind of 128
// or more keeps its low bits, moved past the known codes where it would read
// as one, so a normal id never reads as a root nor an unknown kind as a known
// one.
TEST(ContainerIdTest, KindsOf128AndMoreInTheByteForm) {
  struct Case {
    ContainerID id;
    const char* bytes;
    ContainerType reads_as;
  };
  // 200 keeps its low seven bits, 72, or 48 hex. 128 would become 0 and read as Map, so it is
  // moved to 16; 130 would become 2, which is Text, and is moved to 18. The root flag adds 80 hex,
  // giving 92. 255 becomes 127, already clear of the known codes.
  const Case cases[] = {
      {ContainerID::new_normal(ID(1, 2), ContainerType::unknown(200)), "48 01 00 00 00 00 00 00 00 02 00 00 00",
       ContainerType::unknown(72)},
      {ContainerID::new_normal(ID(1, 2), ContainerType::unknown(128)), "10 01 00 00 00 00 00 00 00 02 00 00 00",
       ContainerType::unknown(16)},
      {ContainerID::new_root("t", ContainerType::unknown(130)), "92 01 74", ContainerType::unknown(18)},
      {ContainerID::new_root("t", ContainerType::unknown(255)), "FF 01 74", ContainerType::unknown(127)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(to_hex(c.id.to_bytes()), c.bytes);
    auto back = ContainerID::from_bytes(hex(c.bytes));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->is_root(), c.id.is_root());
    EXPECT_EQ(back->container_type(), c.reads_as);
    // The kind can also be read straight from the bytes, and must agree with the full parse.
    EXPECT_EQ(ContainerID::type_of_bytes(hex(c.bytes)), c.reads_as);
  }
}

TEST(ContainerIdTest, ByteForms) {
  struct Case {
    ContainerID id;
    const char* bytes;
  };
  // A normal id is 13 bytes: the kind, the first number in eight bytes and the second in four,
  // both lowest byte first, so -1 is four FF bytes. A root is the kind plus 80 hex, a varint name
  // length and the name, which may be empty.
  const Case cases[] = {
      {ContainerID::new_normal(ID(1, 2), ContainerType::List), "01 01 00 00 00 00 00 00 00 02 00 00 00"},
      {ContainerID::new_normal(ID(0x0807060504030201ull, -1), ContainerType::unknown(9)),
       "09 01 02 03 04 05 06 07 08 FF FF FF FF"},
      {ContainerID::new_root("tasks", ContainerType::Map), "80 05 74 61 73 6B 73"},
      {ContainerID::new_root("meta", ContainerType::Map), "80 04 6D 65 74 61"},
      {ContainerID::new_root("t", ContainerType::Text), "82 01 74"},
      {ContainerID::new_root("t", ContainerType::Tree), "83 01 74"},
      {ContainerID::new_root("t", ContainerType::MovableList), "84 01 74"},
      {ContainerID::new_root("t", ContainerType::unknown(9)), "89 01 74"},
      {ContainerID::new_root("", ContainerType::List), "81 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.id.to_bytes()), c.bytes) << fmt::format("{}", c.id);
    auto back = ContainerID::from_bytes(hex(c.bytes));
    ASSERT_TRUE(back.has_value()) << c.bytes;
    EXPECT_EQ(*back, c.id);
  }
}

TEST(ContainerIdTest, LongRootNameUsesTwoLengthBytes) {
  std::string name(200, 'x');
  auto id = ContainerID::new_root(name, ContainerType::Map);
  auto bytes = id.to_bytes();
  // One kind byte, two length bytes and 200 name bytes. 200 needs two because a varint byte
  // carries seven bits.
  ASSERT_EQ(bytes.size(), 203u);
  EXPECT_EQ(to_hex(std::span(bytes).first(3)), "80 C8 01");
  auto back = ContainerID::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as_root()->name.as_str(), name);
  // A name this long is not held inline, so this also covers the other storage form.
  EXPECT_FALSE(back->as_root()->name.is_inline());
}

TEST(ContainerIdTest, ReadingKindsAndTrailingBytes) {
  auto unknown5 = ContainerID::from_bytes(hex("05 01 00 00 00 00 00 00 00 02 00 00 00"));
  ASSERT_TRUE(unknown5.has_value());
  EXPECT_EQ(unknown5->container_type(), ContainerType::unknown(5));
  auto root10 = ContainerID::from_bytes(hex("8A 01 61"));
  ASSERT_TRUE(root10.has_value());
  EXPECT_TRUE(root10->is_root());
  EXPECT_EQ(root10->container_type(), ContainerType::unknown(10));

  auto thirteen = ContainerID::from_bytes(hex("01 01 00 00 00 00 00 00 00 02 00 00 00"));
  // Parsing stops where the id ends: a fourteenth byte after a normal id is ignored, as is 62
  // after the one-byte root name below.
  auto fourteen = ContainerID::from_bytes(hex("01 01 00 00 00 00 00 00 00 02 00 00 00 FF"));
  ASSERT_TRUE(fourteen.has_value());
  EXPECT_EQ(*fourteen, *thirteen);
  auto root_trailing = ContainerID::from_bytes(hex("80 01 61 62"));
  ASSERT_TRUE(root_trailing.has_value());
  EXPECT_EQ(root_trailing->as_root()->name.as_str(), "a");
}

TEST(ContainerIdTest, MalformedBytesAreErrors) {
  struct Case {
    const char* bytes;
    WireError want;
  };
  // The two huge lengths differ in kind: the first is the largest 64-bit number and merely runs
  // past the input, while the second cannot be represented at all. The bad UTF-8 cases have
  // complete names, so it is the content that fails.
  const Case cases[] = {
      {"", WireError::kUnexpectedEnd},
      {"00 01 02 03 04 05 06 07 08 09 0A 0B", WireError::kUnexpectedEnd},  // 12-byte normal id
      {"80", WireError::kUnexpectedEnd},                                    // no length
      {"80 80", WireError::kUnexpectedEnd},                                 // length cut short
      {"80 05 74 61", WireError::kUnexpectedEnd},                           // name past the end
      {"80 FF FF FF FF FF FF FF FF FF 01", WireError::kUnexpectedEnd},      // huge length, no bytes
      {"80 FF FF FF FF FF FF FF FF FF 02", WireError::kBadVarint},          // length over 64 bits
      {"80 02 C3 28", WireError::kBadUtf8},
      {"80 01 FF", WireError::kBadUtf8},
      {"80 03 ED A0 80", WireError::kBadUtf8},  // a surrogate
  };
  for (const auto& c : cases) {
    auto r = ContainerID::from_bytes(hex(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error(), c.want) << c.bytes;
  }
}

TEST(ContainerIdTest, TextForms) {
  auto tasks = ContainerID::new_root("tasks", ContainerType::Map);
  EXPECT_EQ(fmt::format("{}", tasks), "cid:root-tasks:Map");
  EXPECT_EQ(fmt::format("{:?}", tasks), "Root(\"tasks\" Map)");
  // The text form puts the second number first: ID(42, 5) prints as 5@42.
  auto list = ContainerID::new_normal(ID(42, 5), ContainerType::List);
  EXPECT_EQ(fmt::format("{}", list), "cid:5@42:List");
  EXPECT_EQ(fmt::format("{:?}", list), "Normal(List 5@42)");
  EXPECT_EQ(fmt::format("{}", ContainerID::new_normal(ID(9, 0), ContainerType::unknown(7))), "cid:0@9:Unknown(7)");
}

TEST(ContainerIdTest, EqualityAndHash) {
  auto a = ContainerID::new_root("a-long-root-name", ContainerType::Map);
  auto b = ContainerID::new_root("a-long-root-name", ContainerType::Map);
  EXPECT_EQ(a, b);
  // Equal ids built separately must hash alike, or lookups in hashed containers would miss them.
  EXPECT_EQ(std::hash<ContainerID>{}(a), std::hash<ContainerID>{}(b));
  EXPECT_NE(a, ContainerID::new_root("a-long-root-name", ContainerType::List));
  EXPECT_NE(ContainerID::new_normal(ID(1, 2), ContainerType::Map), ContainerID::new_normal(ID(1, 3), ContainerType::Map));
  // A root and a normal id differ even when their kinds match.
  EXPECT_NE(ContainerID::new_root("x", ContainerType::Map), ContainerID::new_normal(ID(0, 0), ContainerType::Map));
}

}  // namespace
}  // namespace quib
