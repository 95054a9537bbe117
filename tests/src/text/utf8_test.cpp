#include "src/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kiv {
namespace {

// Each walk over text that may be malformed takes one step per code point,
// and one byte per malformed byte.
TEST(CodePointAt, StepsOverWellFormedAndMalformedBytes) {
  struct Case {
    std::string_view text;
    char32_t code;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x80\xA8", U'\u2028', 3, true},
      {"\xF0\x9F\x9A\x80", U'\U0001F680', 4, true},
      {"\xC0\xAF", 0, 1, false},              // overlong
      {"\xED\xA0\x80", 0, 1, false},          // surrogate
      {"\xF4\x90\x80\x80", 0, 1, false},      // above U+10FFFF
      {"\xE2\x80", 0, 1, false},              // cut short
      {"\xE2\x80" "A", 0, 1, false},          // continuation missing
      {"\x80", 0, 1, false},                  // stray continuation byte
  };
  for (const Case& c : cases) {
    const CodePointStep step = code_point_at(c.text, 0);
    EXPECT_EQ(step.valid, c.valid) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(step.length, c.length) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(step.code, c.code) << testing::PrintToString(std::string(c.text));
  }
}

// A control anywhere in a text is found, in long texts too; bytes that only
// look like the start of one are not controls.
TEST(HasControls, FindsEveryControlWhereverItStands) {
  const std::string padding(100, 'x');
  struct Case {
    std::string_view text;
    bool keep_line_feed;
    bool expected;
  } cases[] = {
      {"plain text", true, false},
      {"caf\xC3\xA9 \xE2\x80\xA8", true, false},  // U+2028 is no C0 or C1 control
      {"a\x7F", true, true},
      {"a\tb", true, true},
      {"\x1B[31m", true, true},
      {"line\nbreak", true, false},
      {"line\r\nbreak", true, false},
      {"line\nbreak", false, true},
      {"cr\ronly", true, true},
      {"c1 \xC2\x85", true, true},
      {"latin \xC2\xA0", true, false},  // a no-break space after the same lead byte
      {"cut \xC2", true, false},
  };
  for (const Case& c : cases) {
    for (const std::string& text : {std::string(c.text), padding + std::string(c.text) + padding}) {
      EXPECT_EQ(has_controls(text, c.keep_line_feed), c.expected) << testing::PrintToString(text);
    }
  }
}

TEST(AppendUtf8, EncodesEveryLengthAsTheDecoderReadsIt) {
  for (char32_t code : {U'\0', U'~', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string text;
    append_utf8(code, text);
    const CodePointStep step = code_point_at(text, 0);
    EXPECT_TRUE(step.valid) << static_cast<std::uint32_t>(code);
    EXPECT_EQ(step.code, code);
    EXPECT_EQ(step.length, text.size());
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u3000a b\u2028", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},
      // A malformed sequence whose bits would spell U+2001 is no space.
      {"\xE2\x80" "A", "\xE2\x80" "A"},
      {" \xFF ", "\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace kiv
