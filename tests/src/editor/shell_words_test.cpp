/*
 * Checks how a command line is split into words, and that a quote left open is the error reported,
 * using tables of texts with their expected outcome.
 */
#include "src/editor/shell_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv {
namespace {

using ::testing::ElementsAreArray;

TEST(SplitShellWords, SplitsByShellQuotingRules) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Inside double quotes a backslash escapes just a few characters, so \$ gives $ but \y keeps its
  // backslash. A backslash before a newline removes both. A # starts a comment at the start of a
  // word only: in ''#x the empty quotes have already begun one.
  const Case cases[] = {
      {"code --wait", {"code", "--wait"}},
      {" \t a \n\n b \t", {"a", "b"}},
      {"", {}},
      {"a\\ b", {"a b"}},
      {"\"my editor\" -x", {"my editor", "-x"}},
      {"'a\\b \"c\"'", {"a\\b \"c\""}},
      {"\"q\\\" d\\$ b\\\\ t\\` x\\y\"", {"q\" d$ b\\ t` x\\y"}},
      {"\"a\\\nb\"", {"ab"}},
      {"a\\\nb", {"ab"}},
      {"a \\\nb", {"a", "b"}},
      {"vi a\\", {"vi", "a\\"}},
      {"\\", {"\\"}},
      {"''", {""}},
      {"x '' \"\"", {"x", "", ""}},
      {"a'b'\"c\"d", {"abcd"}},
      {"# only a comment", {}},
      {"vi # comment\nemacs", {"vi", "emacs"}},
      {"a#b #c", {"a#b"}},
      {"''#x", {"#x"}},
      {"\\#x", {"#x"}},
  };
  for (const auto& c : cases) {
    auto words = split_shell_words(c.text);
    ASSERT_TRUE(words) << c.text;
    EXPECT_THAT(*words, ElementsAreArray(c.words)) << c.text;
  }
}

TEST(SplitShellWords, UnclosedQuoteFails) {
  // An escaped quote does not close the string, and in the last text the third quote opens a new
  // one.
  for (std::string text : {"'abc", "vi \"abc", "\"abc\\\"", "\"a\\", "ok 'x'y'"}) {
    auto words = split_shell_words(text);
    ASSERT_FALSE(words) << text;
    EXPECT_EQ(words.error().message(), "missing closing quote") << text;
  }
}

}  // namespace
}  // namespace kiv
