// The program's one UTF-8 decoder and encoder. Well-formed UTF-8: no
// overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// Decodes the UTF-8 sequence at `text[i]` into `code`; returns its length,
// or 0 when no well-formed sequence starts there. Requires: i < text.size().
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// One step of a walk over text that may hold malformed bytes: the code
// point at text[i] and its length, or, where no well-formed sequence starts,
// `valid` false, `code` 0 and length 1, so that the walk goes on at the next
// byte. Requires: i < text.size().
struct CodePointStep {
  char32_t code;
  std::size_t length;
  bool valid;
};
CodePointStep code_point_at(std::string_view text, std::size_t i);

// Whether `code` has the Unicode White_Space property.
bool is_white_space(char32_t code);
// `text` without the White_Space at both ends; a malformed byte counts as
// no space. The view points into `text`.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of `code`. Requires: `code` is a Unicode scalar
// value.
void append_utf8(char32_t code, std::string& out);

// Text from peers, imports and agents shown on a terminal: every C0
// control (a line break, LF or CR LF, only without `keep_line_feed`), DEL and every C1
// control (U+0080 to U+009F) is written in a visible form instead, "\t",
// "\n", "\r" or "\xHH" for one byte and "\u{HH}" for a C1 control, so no
// escape sequence reaches the terminal.
bool has_controls(std::string_view text, bool keep_line_feed);
std::string escape_controls(std::string_view text, bool keep_line_feed);

}  // namespace kiv
