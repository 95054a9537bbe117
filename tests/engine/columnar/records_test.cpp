/*
 * Pins the byte layout of columnar fields and records, and what the decoders do with damaged or
 * extended input. Fields are length-prefixed and read through a ColumnCursor, and records put
 * field and column counts in front of them. Broken framing and broken column contents give
 * different errors, and the column tests also capture standard error to see which cases log a
 * line. Decoders ignore additional columns or fields in the cases tried here, but reject missing
 * ones.
 */
#include "engine/columnar/records.h"

#include <gtest/gtest.h>

#include "engine/columnar/strategy/rle.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

// ---------------------------------------------------------------------------
// Columns as record fields.

TEST(ColumnField, WrittenBytes) {
  // After the field length 3 come run lengths that alternate starting with false: no false, one
  // true, one false.
  std::vector<std::uint8_t> out;
  serialize_bool_rle_column(out, {true, false});
  EXPECT_EQ(to_hex(out), "03 00 01 01");

  out.clear();
  serialize_rle_column(out, std::span<const std::uint64_t>());
  EXPECT_EQ(to_hex(out), "00");

  out.clear();
  // The differences are 10, 1, 1, 1, 7. After length 6, header 01 is zigzag -1, a literal run of
  // one, holding 14 hex, zigzag 10. Header 06 is zigzag 3, three repeats of 02, zigzag 1. The last
  // pair is a literal run holding 7.
  std::vector<std::int64_t> v{10, 11, 12, 13, 20};
  serialize_delta_rle_column(out, std::span<const std::int64_t>(v));
  EXPECT_EQ(to_hex(out), "06 01 14 06 02 01 0E");
}

TEST(ColumnField, Reading) {
  struct Case {
    const char* bytes;
    std::expected<std::vector<std::uint64_t>, WireError> result;
    const char* stderr_line;  // what standard error receives
  };
  // In the first row, 04 is zigzag 2, so 9 repeats twice before the unfinished header. The second
  // claims 5 bytes but has 3, and the third is a length too large for 64 bits. Those two fail
  // before the column is decoded and log nothing; the zero run count in the last fails inside it
  // and logs a line.
  const Case cases[] = {
      {"03 04 09 80", std::vector<std::uint64_t>{9, 9}, ""},  // a cut-off header ends the column
      {"05 04 09 01", std::unexpected(WireError::kUnexpectedEnd), ""},
      {"FF FF FF FF FF FF FF FF FF 02", std::unexpected(WireError::kBadVarint), ""},
      {"01 00", std::unexpected(WireError::kDeserializeCustom),
       "Column Deserialize Error: RleDecodeError(\"Invalid count\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    ColumnCursor cursor(bytes);
    ::testing::internal::CaptureStderr();
    auto r = deserialize_rle_column(cursor);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(err, c.stderr_line);
  }
}

TEST(ColumnField, PlainColumns) {
  // The field holds 4 bytes: the count 2, then 1, then 300 as the varint AC 02, which is 44 + 2 *
  // 128.
  std::vector<std::uint64_t> ints{1, 300};
  std::vector<std::uint8_t> out;
  serialize_plain_column(out, std::span<const std::uint64_t>(ints));
  EXPECT_EQ(to_hex(out), "04 02 01 AC 02");
  ColumnCursor cursor(out);
  auto field = read_column_bytes(cursor);
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(deserialize_plain_column_u64(*field), ints);

  // A count far beyond the field's bytes fails without reserving it.
  auto hostile = hex("FF FF FF FF 0F 01");
  ::testing::internal::CaptureStderr();
  // These functions take the field's contents without a length prefix. The count read here is 2^32
  // - 1, with a single byte left to supply the elements.
  EXPECT_EQ(deserialize_plain_column_u64(hostile), std::unexpected(WireError::kDeserializeCustom));
  EXPECT_EQ(deserialize_plain_column_bytes(hostile), std::unexpected(WireError::kDeserializeCustom));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Column Deserialize Error: SerializeError(UnexpectedEnd)\n"
            "Column Deserialize Error: SerializeError(UnexpectedEnd)\n");
}

// ---------------------------------------------------------------------------
// ListIdsRecord

TEST(ListIdsRecord, PinnedBytes) {
  struct Case {
    std::vector<ListIdRow> rows;
    const char* bytes;
  };
  // The leading bytes are the field count 1 and the column count 3. With no rows, each column is
  // just a zero length; with one zero row, each is length 2, a literal header and a zero
  // difference.
  const Case cases[] = {
      {{}, "01 03 00 00 00"},
      {{{0, 0, 0}}, "01 03 02 01 00 02 01 00 02 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = list_ids_to_columnar_bytes(c.rows);
    EXPECT_EQ(to_hex(bytes), c.bytes);
    ColumnCursor cursor(bytes);
    auto back = decode_list_ids_record(cursor);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.rows);
  }
}

TEST(ListIdsRecord, RoundTripOfManyRows) {
  std::vector<ListIdRow> rows;
  // The columns mix a short cycle, a steady step of 2 from -700, and values that fall to -4 and
  // jump back to 0, so both repeated runs and literals occur, with negative differences too.
  for (int i = 0; i < 1000; ++i) rows.push_back({static_cast<std::uint64_t>(i % 3), i * 2 - 700, -(i % 5)});
  auto bytes = list_ids_to_columnar_bytes(rows);
  ColumnCursor cursor(bytes);
  EXPECT_EQ(*decode_list_ids_record(cursor), rows);
}

// One DeltaRle column holding `n` zero differences.
std::string zeros(int n) {
  // For n = 2 the result is "03 03 00 00": length 3, header 2 * 2 - 1 = 3, then two zeros. Keep n
  // between 1 and 64, since a header above 7F would need a second varint byte.
  std::string col;
  for (int i = 0; i < n; ++i) col += " 00";
  // A literal run of n values: header zigzag(-n) = 2n - 1.
  char head[8];
  std::snprintf(head, sizeof head, "%02X", 2 * n - 1);
  std::string bytes = std::string(head) + col;
  char len[8];
  std::snprintf(len, sizeof len, "%02X ", static_cast<int>(hex(bytes).size()));
  return len + bytes;
}

TEST(ListIdsRecord, Framing) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> rows;  // none: DecodeCustom
  };
  const Case cases[] = {
      {"00", std::nullopt},                                           // field count 0
      {"01 02 " + zeros(1) + " " + zeros(1), std::nullopt},          // two columns of three
      {"01 04 " + zeros(1) + " " + zeros(1) + " " + zeros(1) + " 02 AA BB", 1},  // a fourth column
      {"02 03 " + zeros(1) + " " + zeros(1) + " " + zeros(1) + " 05", 1},      // a second field
      {"01 03 " + zeros(3) + " " + zeros(2) + " " + zeros(2), 2},    // the shortest column decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    ColumnCursor cursor(bytes);
    auto r = decode_list_ids_record(cursor);
    if (!c.rows) {
      ASSERT_FALSE(r.has_value());
      // Comparing variants checks which kind of error was stored and its value, without tying the
      // test to message text.
      EXPECT_EQ(r.error().variant(), ColumnarError(WireError::kDeserializeCustom).variant());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), *c.rows);
    }
  }
  // Truncated inside a column: the field itself is short.
  auto cut = hex("01 03 02 01");
  // The first column claims 2 bytes and 1 is left, so the error is an unexpected end rather than
  // the custom error that wrong counts give.
  ColumnCursor cursor(cut);
  auto r = decode_list_ids_record(cursor);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().variant(), ColumnarError(WireError::kUnexpectedEnd).variant());
}

// ---------------------------------------------------------------------------
// TreeStateRecord

TEST(TreeStateRecord, RoundTrip) {
  std::vector<std::uint8_t> positions = hex("01 02 02 01 00 03 01 01 80");
  TreeStateRecord record;
  record.id_rows = {{0, 1}, {1, 5}, {0, 9}};
  // The fourth value goes 0, 3, -2, so the round trip covers a negative value and a falling
  // difference.
  record.node_rows = {{0, 0, 1, 0, 0}, {2, 1, 7, 3, 0}, {1, 0, 9, -2, 0}};
  record.positions = positions;
  std::vector<std::uint8_t> out;
  encode_tree_state_columns(record, out);
  EXPECT_EQ(out.back(), 0x00);  // the spare field is written empty

  ColumnCursor cursor(out);
  auto back = decode_tree_state_columns(cursor);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->id_rows, record.id_rows);
  EXPECT_EQ(back->node_rows, record.node_rows);
  EXPECT_EQ(to_hex(back->positions), to_hex(positions));
  EXPECT_TRUE(back->spare.empty());
  // The decoder must consume the spare field as well, or data following the record would be read
  // from the wrong place.
  EXPECT_TRUE(cursor.at_end());

  // A spare field holding bytes is read past and ignored.
  std::vector<std::uint8_t> with_spare(out.begin(), out.end() - 1);
  // The final 00 was the empty spare field's length; it is replaced by length 2 and two bytes,
  // leaving all earlier fields as they were.
  for (auto b : hex("02 AB CD")) with_spare.push_back(b);
  ColumnCursor c2(with_spare);
  auto s = decode_tree_state_columns(c2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->node_rows, record.node_rows);
  EXPECT_EQ(to_hex(s->spare), "AB CD");
}

TEST(TreeStateRecord, TooFewFieldsOrColumns) {
  TreeStateRecord record;
  record.id_rows = {{0, 1}};
  record.node_rows = {{0, 0, 1, 0, 0}};
  std::vector<std::uint8_t> out;
  encode_tree_state_columns(record, out);

  std::vector<std::uint8_t> three = out;
  // The count fits in the first byte, so it can be changed without moving any other byte.
  three[0] = 3;  // field count 3: the spare field is missing
  ColumnCursor c3(three);
  auto r3 = decode_tree_state_columns(c3);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().variant(), ColumnarError(WireError::kDeserializeCustom).variant());

  // The node group claims 4 columns.
  std::vector<std::uint8_t> ids;
  std::vector<std::uint8_t> nodes = out;
  // Rather than hard-coding an offset, the walk steps over the field count, the id column count
  // and both id columns. It stops at the node group's column count, which is the byte overwritten
  // below.
  ColumnCursor walk(out);
  (void)walk.read_varint();  // field count
  (void)walk.read_varint();  // id column count
  (void)walk.read_bytes();
  (void)walk.read_bytes();
  nodes[walk.position()] = 4;
  ColumnCursor c4(nodes);
  auto r4 = decode_tree_state_columns(c4);
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(r4.error().variant(), ColumnarError(WireError::kDeserializeCustom).variant());
}

}  // namespace
}  // namespace quib
