/*
 * Tests the identifier types built from a peer and a counter or lamport, and the spans of counters
 * over them. The byte form must round-trip, comparison fixes which field counts first, and the
 * compact forms give up one value at the top of the range. Spans have a direction: the end is
 * exclusive, and a start above the end means the span runs downwards. Slicing, moving the start
 * and merging all follow that direction. Broken preconditions end the process, which the death
 * tests check by message.
 */
#include "engine/common/id.h"

#include <gtest/gtest.h>

#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

// The key is twelve bytes: the peer in eight, then the counter in four, both with the high byte
// first. Counter -1 is stored as FF FF FF FF, so comparing raw bytes puts it after 2, unlike the
// order of ID itself.
TEST(IdTest, KeyFormRoundTrips) {
  struct Case {
    ID id;
    const char* bytes;
  };
  const Case cases[] = {
      {{1, 2}, "00 00 00 00 00 00 00 01 00 00 00 02"},
      {{1, -1}, "00 00 00 00 00 00 00 01 FF FF FF FF"},
      {{0x0102030405060708ull, 0x7FFFFFFF}, "01 02 03 04 05 06 07 08 7F FF FF FF"},
      {{kPeerIdMax, std::numeric_limits<Counter>::min()}, "FF FF FF FF FF FF FF FF 80 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.id.to_bytes()), c.bytes);
    auto back = ID::from_bytes(hex(c.bytes));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.id);
  }
}

// Tries an empty input and one byte too few or too many; the error text reports the length
// received.
TEST(IdTest, KeyFormRejectsOtherLengths) {
  for (std::size_t n : {0u, 11u, 13u}) {
    std::vector<std::uint8_t> bytes(n, 0);
    auto r = ID::from_bytes(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("Invalid ID bytes. Expected 12 bytes but got {} bytes", n));
  }
}

TEST(IdTest, OrderIsPeerUnsignedThenCounterSigned) {
  EXPECT_LT(ID(1, 5), ID(2, -5));
  EXPECT_LT(ID(1, -1), ID(1, 0));
  // The largest peer has all bits set and would sort below 1 if peers were compared as signed
  // numbers.
  EXPECT_LT(ID(1, 0), ID(kPeerIdMax, 0));
  EXPECT_LT(IdLp(9, 1), IdLp(1, 2));  // lamport first
  EXPECT_LT(IdLp(1, 2), IdLp(2, 2));
  EXPECT_LT(TreeID(1, 3), TreeID(2, -3));
}

// The top value of each range, kCounterMax or kLamportMax, has no compact form, and the other
// values tried are stored as something other than 0. try_compact reports the refusal and hands the
// original ID back as the error.
TEST(IdTest, CompactForms) {
  EXPECT_FALSE(ID(1, kCounterMax).try_compact().has_value());
  EXPECT_EQ(ID(1, kCounterMax).try_compact().error(), ID(1, kCounterMax));
  for (Counter c : {0, 1, -1, kCounterMax - 1, std::numeric_limits<Counter>::min()}) {
    auto compact = ID(7, c).try_compact();
    ASSERT_TRUE(compact.has_value()) << c;
    EXPECT_EQ(compact->counter(), c);
    EXPECT_NE(compact->stored(), 0u);
  }
  EXPECT_FALSE(IdLp(1, kLamportMax).try_compact().has_value());
  for (Lamport l : {0u, 1u, kLamportMax - 1}) {
    auto compact = IdLp(3, l).compact();
    EXPECT_EQ(compact.lamport(), l);
    EXPECT_NE(compact.stored(), 0u);
  }
  EXPECT_EQ(CompactId(1, 5).inc(3).counter(), 8);
  // Wraps in 32 bits below the smallest counter.
  EXPECT_EQ(CompactId(1, std::numeric_limits<Counter>::min()).inc(-2).counter(), kCounterMax - 1);
}

// compact() and inc() have no error result, so landing on the excluded top value ends the process.
TEST(IdDeathTest, CompactInvariantBreaches) {
  EXPECT_DEATH(IdLp(1, kLamportMax).compact(), "has no compact form");
  EXPECT_DEATH(CompactId(1, kCounterMax - 1).inc(1), "has no compact form");
}

TEST(CounterSpanTest, SliceAndSetStart) {
  // Offsets count from the start in the span's own direction: 1 to 3 in 5~10 gives 6~8, but in
  // 10~5 it gives 9~7.
  EXPECT_EQ(CounterSpan(5, 10).slice(1, 3), CounterSpan(6, 8));
  EXPECT_EQ(CounterSpan(10, 5).slice(1, 3), CounterSpan(9, 7));
  EXPECT_EQ(CounterSpan(5, 5).slice(0, 0), CounterSpan(5, 5));

  struct Case {
    CounterSpan span;
    Counter c;
    CounterSpan want;
  };
  // A start moved past the end is clamped to it, leaving an empty span: 5~10 with 12 becomes
  // 10~10. An empty span acts as a descending one, so 4~4 can grow up to 9~4 but stays put for 1.
  const Case cases[] = {
      {{5, 10}, 12, {10, 10}}, {{5, 10}, 7, {7, 10}}, {{10, 5}, 3, {5, 5}},
      {{10, 5}, 8, {8, 5}},    {{4, 4}, 9, {9, 4}},   {{4, 4}, 1, {4, 4}},
  };
  for (const auto& c : cases) {
    CounterSpan s = c.span;
    s.set_start(c.c);
    EXPECT_EQ(s, c.want) << fmt::format("{} set_start {}", c.span, c.c);
  }
  EXPECT_EQ(CounterSpan(3, 8).content_len(), 5u);
  EXPECT_EQ(CounterSpan(8, 3).content_len(), 5u);
  // The full range has 4294967295 elements, which fits only an unsigned length.
  EXPECT_EQ(CounterSpan(std::numeric_limits<Counter>::min(), kCounterMax).content_len(), 0xFFFFFFFFu);
}

TEST(CounterSpanDeathTest, SliceChecksItsOffsets) {
  EXPECT_DEATH(CounterSpan(5, 10).slice(3, 1), "assertion failed: from <= to");
  // The span holds 5 counters and 6 are asked for. The pattern is a regular expression, hence the
  // escaped parentheses.
  EXPECT_DEATH(CounterSpan(5, 10).slice(0, 6), "assertion failed: len <= self.content_len\\(\\)");
}

TEST(IdSpanTest, MergeTable) {
  struct Case {
    IdSpan a, b;
    bool mergeable;
    CounterSpan merged;  // when mergeable
  };
  // Two spans join when the second starts at the first one's exclusive end and the directions
  // agree. A span of one element fits either direction: 5~6 and 4~5 become 5~3, covering 5 and
  // then 4. Hence 0~4 accepts 4~5 but not 4~2.
  const Case cases[] = {
      {{1, 5, 6}, {1, 6, 7}, true, {5, 7}},
      {{1, 5, 6}, {1, 4, 5}, true, {5, 3}},
      {{1, 0, 4}, {1, 4, 9}, true, {0, 9}},
      {{1, 0, 4}, {1, 4, 2}, false, {}},
      {{1, 0, 4}, {1, 4, 5}, true, {0, 5}},
      {{1, 9, 5}, {1, 5, 4}, true, {9, 4}},   // descending, then one more
      {{1, 9, 5}, {1, 5, 2}, true, {9, 2}},   // both descending
      {{1, 5, 6}, {1, 6, 10}, true, {5, 10}}, // one, then ascending
      {{1, 5, 6}, {1, 4, 1}, true, {5, 1}},   // one, then descending
      {{1, 5, 6}, {2, 6, 7}, false, {}},      // different peers
      {{1, 0, 4}, {1, 5, 9}, false, {}},      // gap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.is_mergeable(c.b), c.mergeable) << fmt::format("{:?} + {:?}", c.a, c.b);
    // merge is called only for pairs that is_mergeable accepts.
    if (!c.mergeable) continue;
    IdSpan a = c.a;
    a.merge(c.b);
    EXPECT_EQ(a.counter, c.merged) << fmt::format("{:?} + {:?}", c.a, c.b);
  }
}

// The offsets count from the low end of the second span: 3~8 and 5~10 share 5~8, which is 0 to 3
// within 5~10. Spans that only touch, or belong to different peers, have no overlap.
TEST(IdSpanTest, OverlapOffsets) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(IdSpan::overlap_offsets({1, 3, 8}, {1, 5, 10}), P(0, 3));
  EXPECT_EQ(IdSpan::overlap_offsets({1, 5, 10}, {1, 3, 8}), P(2, 5));
  EXPECT_EQ(IdSpan::overlap_offsets({1, 8, 3}, {1, 5, 10}), P(0, 3));  // read low..high
  EXPECT_EQ(IdSpan::overlap_offsets({1, 0, 5}, {1, 5, 9}), std::nullopt);
  EXPECT_EQ(IdSpan::overlap_offsets({1, 0, 5}, {2, 0, 5}), std::nullopt);
}

TEST(IdTest, TextForms) {
  EXPECT_EQ(fmt::format("{}", ID(42, 5)), "5@42");
  EXPECT_EQ(fmt::format("{:>10}", ID(42, 5)), "5@42");  // width does not apply
  EXPECT_EQ(fmt::format("{:?}", ID(42, 5)), "5@42");
  EXPECT_EQ(fmt::format("{}", IdLp(42, 7)), "L7@42");
  EXPECT_EQ(fmt::format("{}", CounterSpan(3, 8)), "3~8");
  EXPECT_EQ(fmt::format("{:?}", IdSpan(42, 3, 8)), "IdSpan { peer: 42, counter: 3~8 }");
  EXPECT_EQ(fmt::format("{:?}", TreeID(42, 5)), "TreeID { peer: 42, counter: 5 }");
  EXPECT_EQ(fmt::format("{:?}", CompactId(42, 5)), "CompactId { peer: 42, counter: 5 }");
  EXPECT_EQ(fmt::format("{:?}", CompactIdLp(42, 7)), "CompactIdLp { peer: 42, lamport: 7 }");
  EXPECT_EQ(fmt::format("{:?}", IdFull(42, 7, 5)), "IdFull { peer: 42, lamport: 7, counter: 5 }");
  // The hex flag reaches the fields inside: peer 42 prints as 2a, while 5 looks the same in both
  // bases.
  EXPECT_EQ(fmt::format("{:x?}", TreeID(42, 5)), "TreeID { peer: 2a, counter: 5 }");
  EXPECT_EQ(fmt::format("{:#?}", TreeID(42, 5)), "TreeID {\n    peer: 42,\n    counter: 5,\n}");
}

}  // namespace
}  // namespace quib
