#include "engine/common/string_slice.h"

#include <string>

#include <gtest/gtest.h>

namespace quib {
namespace {

TEST(StringSlice, ViewAndOwned) {
  AppendOnlyBytes buffer;
  buffer.push_str("xh\xC3\xA9y");
  StringSlice view = StringSlice::from_bytes(buffer.slice(1, 4));
  EXPECT_TRUE(view.is_slice());
  EXPECT_EQ(view.as_str(), "h\xC3\xA9");
  EXPECT_EQ(view.unicode_len(), 2u);
  StringSlice owned(std::string("hi"));
  EXPECT_FALSE(owned.is_slice());
  EXPECT_EQ(debug_string(owned), "StringSlice { bytes: \"hi\" }");
  EXPECT_EQ(StringSlice::from_bytes(BytesSlice::from_str("hi")), owned);
}

TEST(StringSlice, Utf8Check) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // over-long
      {"\xE0\x80\xAF", false},      // over-long
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation byte
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(StringSliceDeathTest, NotUtf8Stops) {
  EXPECT_DEATH(StringSlice::from_bytes(BytesSlice::from_str("\xFF")), "not UTF-8");
}

}  // namespace
}  // namespace quib
