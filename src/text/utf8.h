// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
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

// Text from peers, imports and agents shown on a terminal: every C0
// control (a line break, LF or CR LF, only without `keep_line_feed`), DEL and every C1
// control (U+0080 to U+009F) is written in a visible form instead, "\t",
// "\n", "\r" or "\xHH" for one byte and "\u{HH}" for a C1 control, so no
// escape sequence reaches the terminal.
bool has_controls(std::string_view text, bool keep_line_feed);
std::string escape_controls(std::string_view text, bool keep_line_feed);

}  // namespace kiv
