/*
 * Pins the bytes of two record formats, container rows and position rows, in both directions.
 * Container rows go through write, read and then to_container_id, which turns the row's indexes
 * into a ContainerID using the peer and key lists; reading finds framing errors, while index
 * ranges are a matter for that last step. Position rows are encoded and decoded as whole columns
 * behind a field count and a column count.
 */
#include "engine/encoding/arenas.h"

#include <gtest/gtest.h>

#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

TEST(EncodedContainerRow, PinnedBytesAndIds) {
  std::vector<InternalString> keys{InternalString("tasks")};
  std::vector<PeerID> peers{11, 22, 33, 44};
  struct Case {
    EncodedContainer entry;
    const char* bytes;
    ContainerID id;
  };
  // After the field count 04 come the root flag, the kind byte, the peer index and the last field
  // in zigzag form, so counter 5 is written 0A and -1 is 01. Peer index 3 names peers[3], which is
  // 44; a root takes its name from keys instead.
  const Case cases[] = {
      {{true, 0, 0, 0}, "04 01 00 00 00", ContainerID::new_root("tasks", ContainerType::Map)},
      {{false, 1, 3, 5}, "04 00 01 03 0A", ContainerID::new_normal(ID(44, 5), ContainerType::List)},
      {{false, 9, 0, -1}, "04 00 09 00 01", ContainerID::new_normal(ID(11, -1), ContainerType::unknown(9))},
      // The kind is a whole byte here, so a code of 128 or more is an unknown kind like any other.
      {{false, 200, 0, 7}, "04 00 C8 00 0E", ContainerID::new_normal(ID(11, 7), ContainerType::unknown(200))},
      {{true, 128, 0, 0}, "04 01 80 00 00", ContainerID::new_root("tasks", ContainerType::unknown(128))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::uint8_t> out;
    c.entry.write(out);
    EXPECT_EQ(to_hex(out), c.bytes);
    ColumnCursor cursor(out);
    auto back = EncodedContainer::read(cursor);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.entry);
    auto id = back->to_container_id(peers, keys);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, c.id);
  }
}

TEST(EncodedContainerRow, MalformedRows) {
  struct Case {
    const char* bytes;
    CompactError error;
  };
  // A field count under four is an error of its own kind, kept apart from input that ends early.
  // In the last row nine FF bytes carry 63 bits, so the tenth may add only one more, and 02 does
  // not fit.
  const Case cases[] = {
      {"03 01 00 00", CompactError::kDecodeCustom},  // three fields: key_idx_or_counter missing
      {"00", CompactError::kDecodeCustom},
      {"04 02 00 00 00", CompactError::kBadBool},
      {"04 01", CompactError::kUnexpectedEnd},
      {"", CompactError::kUnexpectedEnd},
      {"04 00 01 FF FF FF FF FF FF FF FF FF 02 00", CompactError::kBadVarint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    ColumnCursor cursor(bytes);
    auto r = EncodedContainer::read(cursor);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // Fields past the fourth are not read.
  auto five = hex("05 01 00 00 00 07");
  ColumnCursor cursor(five);
  ASSERT_TRUE(EncodedContainer::read(cursor).has_value());
  EXPECT_EQ(to_hex(cursor.rest()), "07");
}

TEST(EncodedContainerRow, IndexesOutOfRange) {
  std::vector<InternalString> keys{InternalString("a")};
  std::vector<PeerID> peers{1};
  const EncodedContainer cases[] = {
      {true, 0, 0, 1},     // key index = key list length
      {true, 0, 0, -1},    // negative key index
      {false, 0, 1, 0},    // peer index = peer list length
  };
  for (const auto& e : cases) {
    auto r = e.to_container_id(peers, keys);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<QuibError::DecodeDataCorruptionError>());
  }
  // Index 0 is out of range too when the key list is empty.
  EncodedContainer root{true, 0, 0, 0};
  EXPECT_FALSE(root.to_container_id(peers, {}).has_value());
}

TEST(PositionArenaRecord, RoundTripAndFraming) {
  std::vector<std::uint8_t> a{0x7F, 0x80}, b{0x81};
  std::vector<PositionRow> rows{{0, a}, {1, b}, {0, {}}};
  auto bytes = position_arena_to_columnar_bytes(rows);
  // Field count 1 and column count 2, then each column behind its byte length. In the first, 05 is
  // zigzag for -3, a run of three separate values 0, 1, 0; the second holds the row count 3 and
  // each suffix behind its length.
  EXPECT_EQ(to_hex(bytes), "01 02 04 05 00 01 00 07 03 02 7F 80 01 81 00");
  ColumnCursor cursor(bytes);
  auto back = decode_single_column_record(cursor);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, rows);

  struct Case {
    const char* bytes;
    WireError error;
  };
  const Case cases[] = {
      {"00", WireError::kDeserializeCustom},               // field count 0
      {"01 00", WireError::kDeserializeCustom},            // column count 0
      {"01 01 02 01 00", WireError::kDeserializeCustom},   // column count 1
      {"01 02 02 01 00 05 01", WireError::kUnexpectedEnd},  // suffix column cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto in = hex(c.bytes);
    ColumnCursor cc(in);
    auto r = decode_single_column_record(cc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().variant(), ColumnarError(c.error).variant());
  }
}

}  // namespace
}  // namespace quib
