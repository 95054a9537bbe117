/*
 * Checks an append-only byte buffer and the slices taken from it. Appending may move the buffer to
 * larger storage, while slices taken earlier keep reading the old one; slices carry offsets into
 * their buffer and merge only when they share it and touch. Requirements broken by the caller stop
 * the process, which the death tests confirm.
 */
#include "engine/common/append_only_bytes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quib {
namespace {

std::string repeat(std::size_t n) { return std::string(n, 'x'); }

TEST(AppendOnlyBytes, ReserveGrowth) {
  struct Case {
    std::size_t written;  // bytes pushed first
    std::size_t reserve;
    std::size_t want_capacity;
  };
  // Capacity starts at zero, becomes at least 32 and then doubles until the content fits. With 30
  // bytes written, reserving 2 fills 32 exactly, 3 needs 64, and 100 needs 130 and so gets 256.
  const Case cases[] = {
      {0, 0, 0}, {0, 1, 32}, {0, 32, 32}, {0, 40, 64}, {30, 3, 64}, {30, 2, 32}, {30, 100, 256}, {64, 0, 64},
  };
  for (const auto& c : cases) {
    AppendOnlyBytes bytes;
    bytes.push_str(repeat(c.written));
    if (c.written > 0) {
      ASSERT_EQ(bytes.capacity(), c.written <= 32 ? 32u : 64u);
    }
    bytes.reserve(c.reserve);
    EXPECT_EQ(bytes.capacity(), c.want_capacity) << c.written << " + " << c.reserve;
    EXPECT_EQ(bytes.len(), c.written);
  }
}

TEST(AppendOnlyBytes, ViewsOutliveGrowth) {
  AppendOnlyBytes bytes;
  bytes.push_str("hello");
  BytesSlice early = bytes.slice(0, 5);
  bytes.push_str(repeat(100));  // grows into a new buffer
  EXPECT_EQ(early.as_str(), "hello");
  EXPECT_EQ(bytes.as_str().substr(0, 5), "hello");
  // 105 bytes no longer fit in 32, so this slice lies in the new buffer while the early one still
  // refers to the old.
  BytesSlice late = bytes.slice(5, 8);
  // Adjacent offsets, but in different buffers.
  EXPECT_EQ(early.end(), late.start());
  EXPECT_FALSE(early.can_merge(late));
  EXPECT_FALSE(early.same_buffer(late));
}

TEST(AppendOnlyBytes, MergeAdjacentViews) {
  AppendOnlyBytes bytes;
  bytes.push_str("abcdefgh");
  BytesSlice a = bytes.slice(0, 3);
  // The first slice ends at 3, where the second starts, in the same buffer.
  ASSERT_TRUE(a.can_merge(bytes.slice(3, 5)));
  a.merge(bytes.slice(3, 5));
  EXPECT_EQ(a.start(), 0u);
  EXPECT_EQ(a.end(), 5u);
  EXPECT_EQ(a.as_str(), "abcde");
  EXPECT_FALSE(bytes.slice(0, 3).can_merge(bytes.slice(4, 5)));
  // Equal bytes in another buffer are not adjacent.
  EXPECT_FALSE(bytes.slice(0, 3).can_merge(BytesSlice::from_str("defgh").slice(0, 2)));
}

TEST(AppendOnlyBytes, SliceOfView) {
  AppendOnlyBytes bytes;
  bytes.push_str(repeat(30));
  BytesSlice view = bytes.slice(10, 20);
  // Arguments count from the start of the view, but start and end report positions in the buffer:
  // 10 + 2 = 12 and 10 + 5 = 15.
  BytesSlice sub = view.slice(2, 5);
  EXPECT_EQ(sub.start(), 12u);
  EXPECT_EQ(sub.end(), 15u);
  EXPECT_TRUE(sub.same_buffer(view));
  // An empty slice at the very end is allowed.
  EXPECT_EQ(view.slice(10, 10).len(), 0u);
}

TEST(AppendOnlyBytes, TextForms) {
  AppendOnlyBytes bytes;
  bytes.push_str("abchi");
  EXPECT_EQ(bytes.slice(3, 5).debug_string(), "BytesSlice { data: [104, 105], start: 3, end: 5 }");
  EXPECT_EQ(BytesSlice().debug_string(), "BytesSlice { data: [], start: 0, end: 0 }");
  EXPECT_EQ(MergeFailed{}.debug_string(), "MergeFailed");
}

using AppendOnlyBytesDeathTest = ::testing::Test;

TEST_F(AppendOnlyBytesDeathTest, BrokenRequirementsStop) {
  AppendOnlyBytes bytes;
  bytes.push_str(repeat(30));
  BytesSlice view = bytes.slice(10, 20);
  EXPECT_DEATH((void)view.slice(5, 2), "assertion failed: start <= end");
  EXPECT_DEATH((void)view.slice(5, 11), "assertion failed: end <= max_len");
  // The buffer holds 30 bytes with a capacity of 32, so 31 shows that the check uses the length
  // and not the capacity.
  EXPECT_DEATH((void)bytes.slice(5, 31), "assertion failed: end <= max_len");
  // The view ends at 20 and the other slice starts at 21, leaving a gap of one byte.
  EXPECT_DEATH(view.merge(bytes.slice(21, 22)), "MergeFailed");
}

}  // namespace
}  // namespace quib
