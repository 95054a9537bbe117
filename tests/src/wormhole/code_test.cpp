/*
 * Checks the parsing of codes made of a number and words, their generation, and the two word
 * columns that generated words come from. parse_code() separates the nameplate and gives
 * normalized text or an error. Generated codes are fed back through it, so the two functions must
 * agree on the format.
 */
#include "src/wormhole/code.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "src/wormhole/pgp_words.h"

namespace kiv::wormhole {
namespace {

TEST(ParseCodeTest, AcceptsNumberDashWords) {
  // The nameplate stays text, so "0012" keeps its zeros. The first dash ends it, and what follows
  // may be a single letter or contain an empty word, as in "0012-x--y".
  struct Case {
    std::string_view text;
    std::string_view nameplate;
    std::string_view normalized;
  } cases[] = {
      {"4-purple-sausages", "4", "4-purple-sausages"},
      {"42-fixed-code", "42", "42-fixed-code"},
      {"7-a", "7", "7-a"},
      {"0012-x--y", "0012", "0012-x--y"},
      // The password is compared in composed form.
      {"5-cafe\xcc\x81", "5", "5-caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    auto code = parse_code(c.text);
    ASSERT_TRUE(code) << c.text << ": " << code.error().message();
    EXPECT_EQ(code->nameplate(), c.nameplate);
    EXPECT_EQ(code->text(), c.normalized);
  }
}

TEST(ParseCodeTest, RefusesMalformedCodes) {
  // A leading space is reported as a space and not as a bad number. Messages are matched by a
  // fragment, so the wording around it may change.
  struct Case {
    std::string_view text;
    std::string_view message_part;
  } cases[] = {
      {"", "empty"},
      {"42", "no '-'"},
      {"purple", "no '-'"},
      {"-purple-sausages", "number"},
      {"4a-purple", "number"},
      {"4-purple sausages", "spaces"},
      {" 4-purple", "spaces"},
      {"4-", "no words"},
      {"4-\xff\xfe", "UTF-8"},
  };
  for (const Case& c : cases) {
    auto code = parse_code(c.text);
    ASSERT_FALSE(code) << c.text;
    EXPECT_NE(code.error().message().find(c.message_part), std::string::npos)
        << c.text << ": " << code.error().message();
  }
}

TEST(GenerateCodeTest, AlternatesTheWordListColumns) {
  std::set<std::string_view> odd_words, even_words;
  for (int b = 0; b < 256; ++b) {
    odd_words.insert(pgp_odd_word(static_cast<uint8_t>(b)));
    even_words.insert(pgp_even_word(static_cast<uint8_t>(b)));
  }
  for (int word_count : {1, 2, 3}) {
    Code code = generate_code("17", word_count);
    EXPECT_EQ(code.nameplate(), "17");
    std::vector<std::string> words;
    // Skips "17-". The loop collects words that are followed by a dash, so the last one is added
    // after it; with one word the loop body does not run.
    std::string_view rest = std::string_view(code.text()).substr(3);
    for (size_t dash; (dash = rest.find('-')) != std::string_view::npos; rest.remove_prefix(dash + 1)) {
      words.emplace_back(rest.substr(0, dash));
    }
    words.emplace_back(rest);
    ASSERT_EQ(words.size(), static_cast<size_t>(word_count)) << code.text();
    for (size_t i = 0; i < words.size(); ++i) {
      // Position 0 takes an odd word, position 1 an even word and position 2 an odd word again.
      EXPECT_TRUE((i % 2 == 0 ? odd_words : even_words).contains(words[i])) << code.text();
    }
    auto parsed = parse_code(code.text());
    ASSERT_TRUE(parsed);
    // Normalizing must leave a generated code unchanged.
    EXPECT_EQ(parsed->text(), code.text());
  }
}

TEST(PgpWordsTest, ColumnsAreDistinctLowercaseWords) {
  std::set<std::string_view> all;
  for (int b = 0; b < 256; ++b) {
    for (std::string_view word : {pgp_even_word(static_cast<uint8_t>(b)), pgp_odd_word(static_cast<uint8_t>(b))}) {
      EXPECT_FALSE(word.empty());
      // Letters alone also mean no dash inside a word, which the splitting in the test above
      // relies on.
      for (char c : word) EXPECT_TRUE(c >= 'a' && c <= 'z') << word;
      all.insert(word);
    }
  }
  // Two columns of 256 with no word shared, so a word identifies both its column and its byte.
  EXPECT_EQ(all.size(), 512u);
  EXPECT_EQ(pgp_even_word(0x00), "aardvark");
  EXPECT_EQ(pgp_odd_word(0x00), "adroitness");
  EXPECT_EQ(pgp_odd_word(0x0a), "apollo");
  EXPECT_EQ(pgp_even_word(0xeb), "trouble");  // was "troublemaker", which peers never send
  EXPECT_EQ(pgp_even_word(0xff), "zulu");
  EXPECT_EQ(pgp_odd_word(0xff), "yucatan");
}

}  // namespace
}  // namespace kiv::wormhole
