/*
 * Cuts a command text into words in one pass from left to right. Each turn of the loop consumes
 * one piece and adds to the word in progress, which a separator or the end of the text closes. An
 * open quote ends the call with an error, and the words found so far are dropped.
 */
#include "src/editor/shell_words.h"

namespace kiv {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

Result<std::vector<std::string>> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // A word is in progress once any piece of it was read, even an empty
  // quoted one, so `''` yields one empty word and `''#` is not a comment.
  bool in_word = false;
  size_t i = 0;
  const size_t n = text.size();

  // The flag decides, not the length, so a run of separators adds nothing. The clear gives the
  // moved-from string a known state again.
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };

  while (i < n) {
    char c = text[i];
    if (is_separator(c)) {
      end_word();
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return fail("missing closing quote");
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= n) return fail("missing closing quote");
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        // A backslash that is the last byte is kept, and the next turn then reports the open
        // quote.
        if (d == '\\' && i + 1 < n) {
          char e = text[i + 1];
          if (e == '"' || e == '$' || e == '\\' || e == '`') {
            word.push_back(e);
          } else if (e != '\n') {
            word.push_back('\\');
            word.push_back(e);
          }
          i += 2;
          continue;
        }
        word.push_back(d);
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= n) {
        word.push_back('\\');
        in_word = true;
        ++i;
      } else if (text[i + 1] == '\n') {
        // The flag stays as it was: inside a word the two halves join, between blanks no empty
        // word appears.
        i += 2;
      } else {
        word.push_back(text[i + 1]);
        in_word = true;
        i += 2;
      }
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  end_word();
  return words;
}

}  // namespace kiv
