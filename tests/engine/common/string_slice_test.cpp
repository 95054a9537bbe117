/*
 * Checks StringSlice, a UTF-8 text held either as a view into a shared byte buffer or as an owned
 * string, and the helpers that convert between byte, code point and UTF-16 positions. The two
 * storage forms compare equal by text but follow different rules for joining and inserting. Views
 * join when they are neighbours in one buffer, while owned strings join or grow only within the
 * capacity they already have. Broken preconditions stop the process.
 */
#include "engine/common/string_slice.h"

#include <string>

#include <gtest/gtest.h>

namespace quib {
namespace {

// "a", U+1F600 (4 bytes, 2 UTF-16 units), "b".
const std::string kSmiley = "a\xF0\x9F\x98\x80"
                            "b";

TEST(StringSlice, ViewAndOwned) {
  AppendOnlyBytes buffer;
  buffer.push_str("xh\xC3\xA9y");
  // The bounds are byte offsets. Bytes 1 to 3 hold "h" and the two bytes of the accented letter,
  // which makes two code points.
  StringSlice view = StringSlice::from_bytes(buffer.slice(1, 4));
  EXPECT_TRUE(view.is_slice());
  EXPECT_EQ(view.as_str(), "h\xC3\xA9");
  EXPECT_EQ(view.unicode_len(), 2u);
  StringSlice owned(std::string("hi"));
  EXPECT_FALSE(owned.is_slice());
  EXPECT_EQ(debug_string(owned), "StringSlice { bytes: \"hi\" }");
  // Equality looks at the text, not at the storage, so a view equals an owned string.
  EXPECT_EQ(StringSlice::from_bytes(BytesSlice::from_str("hi")), owned);
}

TEST(StringSlice, Lengths) {
  StringSlice s(kSmiley);
  EXPECT_EQ(s.byte_len(), 6u);
  EXPECT_EQ(s.unicode_len(), 3u);
  EXPECT_EQ(s.utf16_len(), 4u);
}

TEST(StringSlice, CheckedFromBytesRefusesInvalidUtf8) {
  // Stray continuation byte, truncated sequence, overlong form, surrogate.
  for (std::string bad : {"\x80", "a\xF0\x9F\x98", "\xC0\xAF", "\xED\xA0\x80"}) {
    auto r = StringSlice::try_from_bytes(BytesSlice::from_str(bad));
    ASSERT_FALSE(r.has_value()) << debug_string(DebugBytes{BytesSlice::from_str(bad).bytes()});
    EXPECT_TRUE(r.error().is<QuibError::DecodeError>());
  }
  auto ok = StringSlice::try_from_bytes(BytesSlice::from_str(kSmiley));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->is_slice());
  EXPECT_EQ(ok->as_str(), kSmiley);
}

TEST(StringSlice, SplitViewSharesBufferAndJoinsBack) {
  AppendOnlyBytes buffer;
  buffer.push_str(kSmiley);
  StringSlice left = StringSlice::from_bytes(buffer.slice(0, 6));
  // The split position counts code points. Two code points take 1 + 4 = 5 bytes, so the right part
  // starts at byte 5 of the buffer.
  StringSlice right = left.split(2);
  EXPECT_EQ(left.as_str(), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(right.as_str(), "b");
  ASSERT_TRUE(right.is_slice());
  EXPECT_EQ(std::get<BytesSlice>(right.bytes()).start(), 5u);
  // The left view ends at byte 5, where the right one begins. The reverse order is refused because
  // the left view does not begin where the right one ends.
  ASSERT_TRUE(left.can_merge_right(right));
  EXPECT_FALSE(right.can_merge_right(left));
  // Merging into a copy leaves left as it was, so the same pair can be joined from the other side
  // below.
  StringSlice joined = left;
  joined.merge_right(right);
  EXPECT_EQ(joined.as_str(), kSmiley);
  right.merge_left(left);
  EXPECT_EQ(right.as_str(), kSmiley);

  StringSlice owned(kSmiley);
  StringSlice tail = owned.split(1);
  EXPECT_EQ(owned.as_str(), "a");
  EXPECT_EQ(tail.as_str(), "\xF0\x9F\x98\x80"
                           "b");
  EXPECT_FALSE(tail.is_slice());
}

TEST(StringSlice, OwnedStringsJoinOnlyWithinCapacity) {
  const std::string ten(10, 'x'), thirty(30, 'y');
  struct Case {
    std::size_t capacity;
    bool joins;
  };
  // The 10 bytes held and the 30 to be added need exactly 40, so a capacity of 39 is one byte
  // short.
  for (Case c : {Case{40, true}, Case{39, false}}) {
    StringSlice first = StringSlice::with_capacity(c.capacity);
    ASSERT_TRUE(first.try_insert(0, StringSlice(ten)));
    // The outcome depends on spare room, so the case is void if the insert changed the capacity.
    ASSERT_EQ(first.capacity(), c.capacity);
    EXPECT_EQ(first.can_merge_right(StringSlice(thirty)), c.joins) << c.capacity;
  }
  // A view never joins an owned string, either way round.
  StringSlice view = StringSlice::from_bytes(BytesSlice::from_str("v"));
  StringSlice roomy = StringSlice::with_capacity(32);
  EXPECT_FALSE(roomy.can_merge_right(view));
  EXPECT_FALSE(view.can_merge_right(roomy));
}

TEST(StringSlice, TryInsert) {
  StringSlice s = StringSlice::with_capacity(32);
  ASSERT_TRUE(s.try_insert(0, StringSlice(std::string("ab"))));
  ASSERT_TRUE(s.try_insert(1, StringSlice(std::string("\xC3\xA9"))));  // between a and b
  EXPECT_EQ(s.as_str(), "a\xC3\xA9"
                        "b");
  // 4 bytes held, 28 spare: 29 more do not fit and the string is unchanged.
  EXPECT_FALSE(s.try_insert(0, StringSlice(std::string(29, 'x'))));
  EXPECT_EQ(s.as_str(), "a\xC3\xA9"
                        "b");
  EXPECT_EQ(s.capacity(), 32u);
  // The 28 spare bytes are filled exactly: 4 + 28 = 32.
  EXPECT_TRUE(s.try_insert(3, StringSlice(std::string(28, 'x'))));
  StringSlice view = StringSlice::from_bytes(BytesSlice::from_str("ab"));
  // A view refuses the insert and keeps its text.
  EXPECT_FALSE(view.try_insert(1, StringSlice(std::string("x"))));
  EXPECT_EQ(view.as_str(), "ab");
}

TEST(TextPositions, IndexConversions) {
  // "a" then U+1F600: bytes 0, 1..5; UTF-16 units 0, 1..3.
  const std::string text = "a\xF0\x9F\x98\x80";
  struct Case {
    std::size_t offset;
    UnicodeIndex from_utf8;
    UnicodeIndex from_utf16;
  };
  // The same number is tried once as a byte offset and once as a UTF-16 offset. The flag is false
  // when it falls inside a character or past the end, and the index is then the character it falls
  // in, or the text's length. Offset 3 is inside the emoji in bytes, giving 1 and false, but is
  // the end in UTF-16 units, giving 2 and true.
  const Case cases[] = {
      {0, {0, true}, {0, true}},  {1, {1, true}, {1, true}},   {2, {1, false}, {1, false}},
      {3, {1, false}, {2, true}}, {5, {2, true}, {2, false}}, {6, {2, false}, {2, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_unicode_index(text, c.offset), c.from_utf8) << "byte " << c.offset;
    EXPECT_EQ(utf16_to_unicode_index(text, c.offset), c.from_utf16) << "unit " << c.offset;
  }
  EXPECT_EQ(byte_offset_of_char(text, 2), 5u);
  EXPECT_EQ(utf16_offset_of_char(text, 2), 3u);
  // Both halves still refer to neighbouring bytes of one buffer, which is why they can be merged
  // again.
  auto [left, right] = split_at_unicode(BytesSlice::from_str(kSmiley), 2);
  EXPECT_EQ(left.as_str(), text);
  EXPECT_EQ(right.as_str(), "b");
  EXPECT_TRUE(left.can_merge(right));
}

TEST(StringSliceDeathTest, BrokenInvariantsStop) {
  EXPECT_DEATH(StringSlice::from_bytes(BytesSlice::from_str("\xFF")), "not UTF-8");
  EXPECT_DEATH(StringSlice(std::string("ab")).split(3), "beyond a text");
  // The two views are built separately, so they are not neighbours and merge_right stops instead
  // of joining them.
  StringSlice a = StringSlice::from_bytes(BytesSlice::from_str("a"));
  StringSlice b = StringSlice::from_bytes(BytesSlice::from_str("b"));
  EXPECT_DEATH(a.merge_right(b), "MergeFailed");
}

}  // namespace
}  // namespace quib
