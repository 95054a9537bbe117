/*
 * Checks Ulid from three sides: reading and printing its text, the messages for text it refuses,
 * and freshly generated ids. Parse results are tested for success before their value or error is
 * read. The canonical check runs on texts from both parsing tests, which shows it is stricter than
 * the parser: lower case parses but is not canonical.
 */
#include "src/db/ulid.h"

#include <chrono>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Ulid, KnownTextAndRoundTrip) {
  // The time part is the first 10 digits read as a base-32 number.
  auto id = Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->timestamp_ms(), 1469922850259u);
  EXPECT_EQ(id->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");

  auto lower = Ulid::parse("01arz3ndektsv4rrffq69g5fav");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, *id);
  EXPECT_EQ(lower->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");

  // 26 digits of 5 bits hold 130 bits, two more than an id has, so the first digit can be at most
  // 7. This text sets every bit of both halves.
  auto max = Ulid::parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->high(), ~0ull);
  EXPECT_EQ(max->low(), ~0ull);

  // Canonical means the text parses and prints back as itself.
  EXPECT_TRUE(is_canonical_ulid_text("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(is_canonical_ulid_text("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
  EXPECT_FALSE(is_canonical_ulid_text("01arz3ndektsv4rrffq69g5fav"));
}

TEST(Ulid, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The last text has 26 valid digits but stands for 8 * 2^125 = 2^128, one past the largest id.
  const Case cases[] = {
      {"", "invalid length 0, expected 26"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", "invalid length 25, expected 26"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", "invalid length 27, expected 26"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", "invalid character 'U' at position 25"},
      {"I1ARZ3NDEKTSV4RRFFQ69G5FAV", "invalid character 'I' at position 0"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA-", "invalid character '-' at position 25"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA\xC3", "invalid character 0xc3 at position 25"},
      {"80000000000000000000000000", "value does not fit in 128 bits"},
  };
  for (const Case& c : cases) {
    auto id = Ulid::parse(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().message(), c.message) << c.text;
    EXPECT_FALSE(is_canonical_ulid_text(c.text)) << c.text;
  }
}

TEST(Ulid, GeneratedIdsCarryTheTimeAndIncrease) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Ulid previous = Ulid::generate();
  EXPECT_GE(static_cast<long long>(previous.timestamp_ms()), before);
  // Ids made within one millisecond share their time part, so the time alone cannot keep this
  // order.
  for (int i = 0; i < 10000; ++i) {
    Ulid next = Ulid::generate();
    ASSERT_LT(previous, next);
    ASSERT_LT(previous.to_string(), next.to_string());
    previous = next;
  }
  std::string text = previous.to_string();
  EXPECT_EQ(text.size(), 26u);
  EXPECT_EQ(*Ulid::parse(text), previous);
}

}  // namespace
}  // namespace kiv
