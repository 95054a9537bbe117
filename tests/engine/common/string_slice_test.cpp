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

TEST(StringSliceDeathTest, NotUtf8Stops) {
  EXPECT_DEATH(StringSlice::from_bytes(BytesSlice::from_str("\xFF")), "not UTF-8");
}

}  // namespace
}  // namespace quib
