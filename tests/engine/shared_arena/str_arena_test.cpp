#include "engine/shared_arena/str_arena.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quib {
namespace {

using CP = StrArena::Checkpoint;

TEST(StrArena, Checkpoints) {
  struct Case {
    std::vector<std::string> appends;
    std::vector<CP> want;
  };
  const std::string bmp_outside = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
  const Case cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"a"}, {{0, 0, 0}}},
      {{std::string(300, 'a')}, {{0, 0, 0}, {129, 129, 129}, {258, 258, 258}}},
      {{std::string(100, 'a'), std::string(100, 'b')}, {{0, 0, 0}, {200, 200, 200}}},
      // An ASCII append of 128 bytes is one run; one of 129 is one run too.
      {{std::string(128, 'a'), std::string(129, 'b')}, {{0, 0, 0}, {257, 257, 257}}},
      {{std::string(129, 'a'), "b"}, {{0, 0, 0}, {129, 129, 129}}},
      // 128 ASCII bytes then a 4-byte character: the run ends at 132 bytes.
      {{std::string(128, 'a') + bmp_outside + "b"}, {{0, 0, 0}, {132, 130, 129}}},
  };
  for (const auto& c : cases) {
    StrArena arena;
    for (const auto& text : c.appends) arena.alloc(text);
    EXPECT_EQ(arena.checkpoints(), c.want) << c.appends.size();
  }
}

TEST(StrArena, Totals) {
  StrArena arena;
  arena.alloc("a");
  EXPECT_EQ(arena.len_bytes(), 1u);
  EXPECT_EQ(arena.len_utf16(), 1u);
  EXPECT_EQ(arena.len_unicode(), 1u);
  arena.alloc("\xF0\x9F\x98\x80\xC3\xA9");  // U+1F600 and U+00E9
  EXPECT_EQ(arena.len_bytes(), 7u);
  EXPECT_EQ(arena.len_utf16(), 4u);
  EXPECT_EQ(arena.len_unicode(), 3u);
  EXPECT_EQ(arena.bytes().as_str(), "a\xF0\x9F\x98\x80\xC3\xA9");
}

// Byte offsets of every code point, against a plain walk of the text.
TEST(StrArena, UnicodeToByteIndex) {
  const std::vector<std::string> pieces = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(3);
  StrArena arena;
  std::vector<std::uint32_t> starts;  // byte offset of each code point
  std::string all;
  for (int append = 0; append < 40; ++append) {
    std::string text;
    for (int n = rng() % 90; n > 0; --n) {
      starts.push_back(static_cast<std::uint32_t>(all.size() + text.size()));
      text += pieces[rng() % pieces.size()];
    }
    all += text;
    arena.alloc(text);
  }
  ASSERT_EQ(arena.len_unicode(), starts.size());
  ASSERT_EQ(arena.len_bytes(), all.size());
  for (std::uint32_t u = 0; u < starts.size(); ++u) ASSERT_EQ(arena.unicode_to_byte_index(u), starts[u]) << u;
  EXPECT_EQ(arena.unicode_to_byte_index(arena.len_unicode()), arena.len_bytes());
  // Checkpoints lie at most 260 bytes apart.
  const auto& cps = arena.checkpoints();
  for (std::size_t i = 1; i < cps.size(); ++i) EXPECT_LE(cps[i].bytes - cps[i - 1].bytes, 260u);

  StrArena small;
  small.alloc("a\xC3\xA9z");
  EXPECT_EQ(small.unicode_to_byte_index(0), 0u);
  EXPECT_EQ(small.unicode_to_byte_index(2), 3u);
  EXPECT_EQ(small.unicode_to_byte_index(3), 4u);
}

TEST(StrArenaDeathTest, OffsetPastTheText) {
  StrArena arena;
  arena.alloc("abc");
  EXPECT_DEATH((void)arena.unicode_to_byte_index(4), "internal error");
  StrArena empty;
  EXPECT_DEATH((void)empty.unicode_to_byte_index(0), "internal error");
}

}  // namespace
}  // namespace quib
