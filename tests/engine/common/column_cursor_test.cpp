/*
 * Tests a bounds-checked reader over borrowed bytes, the writers that produce its input, and UTF-8
 * validation. Reads move a position forward and return either a value or a wire error, and several
 * tests pin where that position stands after a failure. Values carry no type tags, so the round
 * trip reads them back in the order they were written.
 */
#include "engine/common/column_cursor.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/leb128.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(ColumnCursorTest, ReadVarint) {
  struct Case {
    const char* bytes;
    std::optional<std::uint64_t> value;  // none: failure
    WireError error = WireError::kUnexpectedEnd;
  };
  // Groups of seven bits come lowest first: AC 02 is 44 + 2 * 128 = 300. Nine groups fill 63 bits,
  // so the tenth byte may add only bit 63. 01 is fine there, 02 overflows, and 81 or FF asks for
  // an eleventh byte. Input that stops earlier with the continuation bit set is an unexpected end.
  const Case cases[] = {
      {"7F", 127},
      {"80 01", 128},
      {"AC 02", 300},
      {"80 00", 0},  // redundant zero group
      {"80 80 80 80 80 80 80 80 80 01", 1ull << 63},
      {"FF FF FF FF FF FF FF FF FF 01", kU64Max},
      {"FF FF FF FF FF FF FF FF FF 02", std::nullopt, WireError::kBadVarint},
      {"FF FF FF FF FF FF FF FF FF 81", std::nullopt, WireError::kBadVarint},
      {"FF FF FF FF FF FF FF FF FF FF", std::nullopt, WireError::kBadVarint},
      {"", std::nullopt, WireError::kUnexpectedEnd},
      {"80", std::nullopt, WireError::kUnexpectedEnd},
      {"FF FF FF FF FF FF FF FF FF", std::nullopt, WireError::kUnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    ColumnCursor cursor(bytes);
    auto r = cursor.read_varint();
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.bytes;
      EXPECT_EQ(*r, *c.value) << c.bytes;
      EXPECT_TRUE(cursor.at_end()) << c.bytes;
    } else {
      ASSERT_FALSE(r.has_value()) << c.bytes;
      EXPECT_EQ(r.error(), c.error) << c.bytes;
    }
  }
}

TEST(ColumnCursorTest, ReadVarintU32AndZigzag) {
  auto max = hex("FF FF FF FF 0F");
  ColumnCursor a(max);
  EXPECT_EQ(a.read_varint_u32(), 0xFFFFFFFFu);
  // The fifth byte has four bits left to fill. 10 overflows them, and 8F fits but asks for a sixth
  // byte.
  for (const char* bad : {"FF FF FF FF 10", "FF FF FF FF 8F"}) {
    auto bytes = hex(bad);
    ColumnCursor c(bytes);
    EXPECT_EQ(c.read_varint_u32(), std::unexpected(WireError::kBadVarint)) << bad;
  }
  // Zigzag maps 0, -1, 1, -2, 2 to 0, 1, 2, 3, 4.
  const std::int32_t values[] = {0, -1, 1, -2, 2};
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(zigzag_encode32(values[i]), i);
    EXPECT_EQ(zigzag_decode32(i), values[i]);
  }
  // The most negative value maps to the largest unsigned one, so the mapping uses the whole range.
  EXPECT_EQ(zigzag_encode32(std::numeric_limits<std::int32_t>::min()), 0xFFFFFFFFu);
  EXPECT_EQ(zigzag_encode64(std::numeric_limits<std::int64_t>::min()), kU64Max);
}

TEST(ColumnCursorTest, WritersRoundTrip) {
  std::vector<std::uint8_t> out;
  write_varint_u64(out, 300);
  EXPECT_EQ(to_hex(out), "AC 02");
  out.clear();
  write_varint_u64(out, kU64Max);
  EXPECT_EQ(to_hex(out), "FF FF FF FF FF FF FF FF FF 01");
  out.clear();
  write_zigzag_i64(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out.size(), 10u);
  out.clear();
  // The shift is done unsigned, since the result does not fit in a positive signed value. Its
  // zigzag form has all 128 bits set: eighteen groups carry 126 and the nineteenth byte carries
  // the last two, hence 03.
  i128 min128 = static_cast<i128>(static_cast<u128>(1) << 127);
  write_zigzag_i128(out, min128);
  ASSERT_EQ(out.size(), 19u);
  EXPECT_EQ(out.back(), 0x03);

  // Every writer's output reads back.
  std::vector<std::uint8_t> all;
  const std::int64_t i64s[] = {0, -1, 1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  for (auto v : i64s) write_zigzag_i64(all, v);
  write_zigzag_i32(all, -7);
  write_zigzag_i128(all, min128);
  write_zigzag_i128(all, -(min128 + 1));  // the largest value, with no overflow on the way
  write_string(all, "héllo");
  ColumnCursor c(all);
  for (auto v : i64s) EXPECT_EQ(c.read_zigzag_i64(), v);
  EXPECT_EQ(c.read_zigzag_i32(), -7);
  EXPECT_TRUE(c.read_zigzag_i128() == min128);
  EXPECT_TRUE(c.read_zigzag_i128() == -(min128 + 1));
  EXPECT_EQ(c.read_string(), "héllo");
  EXPECT_TRUE(c.at_end());
}

TEST(ColumnCursorTest, Read128Limits) {
  std::string nineteen = "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF ";
  auto ok = hex(nineteen + "03");
  ColumnCursor a(ok);
  EXPECT_TRUE(a.read_zigzag_i128().has_value());
  // With 126 bits already filled, 04 would set bit 128 and 83 would continue into a twentieth
  // byte.
  for (const char* last : {"04", "83"}) {
    auto bad = hex(nineteen + last);
    ColumnCursor c(bad);
    EXPECT_EQ(c.read_zigzag_i128().error(), WireError::kBadVarint) << last;
  }
}

TEST(ColumnCursorTest, LimitStopsReads) {
  auto bytes = hex("80 01");
  // The limit hides the second byte, so the continuation bit of 80 leads nowhere even though the
  // vector has more data.
  ColumnCursor cursor(bytes, 1);
  EXPECT_EQ(cursor.read_varint(), std::unexpected(WireError::kUnexpectedEnd));
  EXPECT_EQ(cursor.position(), 1u);  // consumed what it looked at
}

TEST(ColumnCursorTest, BytesAndTake) {
  auto abc = hex("03 61 62 63 09");
  ColumnCursor c(abc);
  // Reads a length of 3 and then that many bytes, leaving 09. rest() shows what remains without
  // moving the position.
  auto got = c.read_bytes();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(to_hex(*got), "61 62 63");
  EXPECT_EQ(got->data(), abc.data() + 1);  // borrowed, not copied
  EXPECT_EQ(c.position(), 4u);
  EXPECT_EQ(to_hex(c.rest()), "09");
  EXPECT_EQ(c.position(), 4u);

  auto short_bytes = hex("05 61");
  ColumnCursor s(short_bytes);
  // The length was read before the shortage was noticed, and it is not handed back. take_bytes
  // below has no length to read and leaves the position alone when it fails.
  EXPECT_EQ(s.read_bytes(), std::unexpected(WireError::kUnexpectedEnd));
  EXPECT_EQ(s.position(), 1u);  // just after the length

  auto three = hex("01 02 03");
  ColumnCursor t(three);
  EXPECT_EQ(t.take_bytes(4), std::unexpected(WireError::kUnexpectedEnd));
  EXPECT_EQ(t.position(), 0u);
  // Even the largest count must simply fail. The successful read of three bytes afterwards shows
  // that neither failure moved the cursor.
  EXPECT_EQ(t.take_bytes(kU64Max), std::unexpected(WireError::kUnexpectedEnd));
  ASSERT_TRUE(t.take_bytes(3).has_value());
  EXPECT_TRUE(t.at_end());
}

TEST(ColumnCursorTest, StringsAndByteSequences) {
  auto bad = hex("02 C3 28");
  ColumnCursor c(bad);
  // C3 opens a two-byte character, but 28 is not a continuation byte.
  EXPECT_EQ(c.read_string(), std::unexpected(WireError::kBadUtf8));

  // A claimed count far beyond the input fails without a huge allocation.
  auto two = hex("01 02");
  ColumnCursor s(two);
  EXPECT_EQ(s.read_byte_seq(kU64Max), std::unexpected(WireError::kUnexpectedEnd));
  ColumnCursor ok(two);
  EXPECT_EQ(ok.read_byte_seq(2), std::vector<std::uint8_t>({1, 2}));
}

TEST(Utf8Test, Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  // The rejected forms are a truncated character, overlong encodings (C0 AF, E0 80 AF), a
  // surrogate (ED A0 80), a code point above U+10FFFF (F4 90 80 80), a lone continuation byte, and
  // FF, which never occurs in UTF-8.
  const Case cases[] = {
      {"", true},          {"61 C3 A9 7A", true}, {"F0 9F 98 80", true}, {"C3", false},
      {"C0 AF", false},    {"E0 80 AF", false},   {"ED A0 80", false},   {"F4 90 80 80", false},
      {"80", false},       {"FF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(hex(c.bytes)), c.valid) << c.bytes;

  // Text is read a word at a time: a bad byte is found at every length and
  // place, a good character too.
  for (std::size_t n = 1; n <= 20; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::vector<std::uint8_t> text(n, 'a');
      text[at] = 0xFF;
      EXPECT_FALSE(is_valid_utf8(text)) << n << " " << at;
      // The two-byte character needs a following position, so the last index is tested with the
      // bad byte alone. Writing C3 also replaces the FF set above.
      if (at + 1 < n) {
        text[at] = 0xC3;
        text[at + 1] = 0xA9;
        EXPECT_TRUE(is_valid_utf8(text)) << n << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace quib
