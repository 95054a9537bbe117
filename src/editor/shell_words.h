// Splitting a command text into words by the quoting rules of a POSIX shell,
// without any expansion. Used for editor commands such as `code --wait`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace kiv {

// Splits `text` into words:
// - space, tab and line feed separate words (runs count as one);
// - a "#" that begins a word starts a comment up to the next line feed;
// - single quotes keep everything up to the next single quote literally;
// - inside double quotes a backslash escapes only `"`, `$`, `\` and the
//   backquote, and before a line feed removes itself and the line feed;
//   before any other character both stay;
// - outside quotes a backslash makes the next character literal, removes
//   itself and a following line feed, and stays as itself at the very end;
// - touching quoted and unquoted pieces form one word, and an empty pair of
//   quotes alone is an empty word.
// Fails with "missing closing quote" when a quote is still open at the end.
Result<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace kiv
