#include "engine/common/internal_string.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quib {
namespace {

TEST(InternalString, InlineLayout) {
  struct Case {
    std::string text;
    std::uint64_t word;
  };
  const Case cases[] = {
      {"", 0x01},
      {"a", 0x6111},
      {"meta", 0x6174656D41},
      {"tasks", 0x736B73617451},
      {"1234567", 0x37363534333231'71},
  };
  for (const auto& c : cases) {
    InternalString s(c.text);
    EXPECT_TRUE(s.is_inline()) << c.text;
    EXPECT_EQ(s.word(), c.word) << c.text;
    EXPECT_EQ(s.as_str(), c.text);
    EXPECT_EQ(s.use_count(), 0u);
  }
  EXPECT_EQ(sizeof(InternalString), 8u);
  EXPECT_TRUE(InternalString().empty());
  EXPECT_EQ(InternalString().word(), 1u);
}

TEST(InternalString, LongTextsShareOneRecord) {
  const std::string text = "longtext-share-1";
  ASSERT_FALSE(intern_table_contains(text));
  {
    InternalString a(text);
    EXPECT_FALSE(a.is_inline());
    EXPECT_EQ(a.word() & 3, 0u);
    EXPECT_EQ(a.use_count(), 2u);  // the handle and the table
    InternalString b = InternalString::intern(text);
    EXPECT_EQ(a.word(), b.word());
    EXPECT_EQ(a.use_count(), 3u);
    {
      InternalString c = b;  // a copy takes another reference
      EXPECT_EQ(a.use_count(), 4u);
    }
    EXPECT_EQ(a.use_count(), 3u);
    // Dropping one of two handles only lowers the count.
    b = InternalString();
    EXPECT_EQ(a.use_count(), 2u);
    EXPECT_TRUE(intern_table_contains(text));
  }
  // The last handle takes the entry out of the table.
  EXPECT_FALSE(intern_table_contains(text));
  // Eight bytes is the first interned length.
  EXPECT_FALSE(InternalString("12345678").is_inline());
}

TEST(InternalString, MovedFromIsEmpty) {
  InternalString a("a long enough text");
  InternalString b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.as_str(), "a long enough text");
  EXPECT_EQ(b.use_count(), 2u);
  b = InternalString("x");
  EXPECT_FALSE(intern_table_contains("a long enough text"));
}

TEST(InternalString, OrderAndEquality) {
  auto s = [](std::string_view t) { return InternalString(t); };
  EXPECT_LT(s("ab"), s("abc"));
  EXPECT_LT(s("abc"), s("abd"));
  EXPECT_LT(s("\x64"), s("\xC8"));  // unsigned bytes: 100 before 200
  EXPECT_LT(s("abcdefg"), s("abcdefgh"));  // inline before its interned extension
  EXPECT_LT(s("abcdefgh"), s("abcdefh"));
  EXPECT_EQ(s("abcdefghij"), s("abcdefghij"));
  EXPECT_NE(s("abcdefg"), s("abcdefgh"));
  EXPECT_EQ(std::hash<InternalString>{}(s("tasks")), std::hash<InternalString>{}(s("tasks")));
}

TEST(InternalString, TextForms) {
  EXPECT_EQ(fmt::format("[{:<8}]", InternalString("meta")), "[meta    ]");
  EXPECT_EQ(fmt::format("[{:>6.2}]", InternalString("tasks")), "[    ta]");
  EXPECT_EQ(InternalString("tasks").debug_string(), "InternalString(\"tasks\")");
  EXPECT_EQ(InternalString("a\"b\n\x01").debug_string(), "InternalString(\"a\\\"b\\n\\u{1}\")");
}

// Many threads intern, copy and drop a small set of texts so that the drop of
// a record held by the table races with interns of the same text.
TEST(InternalString, ConcurrentInternAndDrop) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i) texts.push_back(fmt::format("concurrent-text-{}", i));
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<InternalString> held;
      for (int r = 0; r < kRounds; ++r) {
        const std::string& text = texts[(r + t) % texts.size()];
        InternalString s(text);
        if (s.as_str() != text) ok = false;
        if (r % 3 == 0) held.push_back(s);
        if (held.size() > 4) held.erase(held.begin());
        InternalString copy = s;
        if (!(copy == s)) ok = false;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(ok);
  for (const auto& text : texts) EXPECT_FALSE(intern_table_contains(text)) << text;
}

// Entries left with only the table's reference are swept when the table's
// capacity reaches the threshold, which then doubles.
TEST(InternalString, SweepThresholdDoubles) {
  InternTableStats before = intern_table_stats();
  EXPECT_GE(before.sweep_threshold, 65536u);
  std::vector<InternalString> held;
  std::size_t threshold = before.sweep_threshold;
  for (int i = 0; intern_table_stats().sweep_threshold == threshold; ++i) {
    held.emplace_back(fmt::format("sweep-entry-{:08}", i));
    ASSERT_LT(i, 1 << 20);
  }
  InternTableStats after = intern_table_stats();
  EXPECT_EQ(after.sweep_threshold, threshold * 2);
  EXPECT_GE(after.entries, held.size());  // held entries survive the sweep
  for (const auto& s : held) ASSERT_TRUE(intern_table_contains(s.as_str()));
  held.clear();
  EXPECT_LT(intern_table_stats().entries, 1000u);
}

}  // namespace
}  // namespace quib
