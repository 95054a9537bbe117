/*
 * Decodes, checks and encodes UTF-8, and on that base trims white space and makes control
 * characters visible. decode_utf8 holds the rules of well-formedness: is_valid_utf8 stops at its
 * first 0, while code_point_at turns that 0 into a step of one byte so that trim_white_space can
 * go on. has_controls and escape_controls work on the bytes directly and share control_at, so they
 * agree on what a control is.
 */
#include "src/text/utf8.h"

namespace kiv {

// The lead byte gives the length, the first bits and the smallest code point that needs that
// length; each further byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC, which is not
// below 0x800, so 3 is returned. After a return of 0, `code` may hold a partial value and must not
// be used.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  std::size_t length;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; without this check the loop would read
  // past the view.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  char32_t code;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = decode_utf8(text, i, code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

CodePointStep code_point_at(std::string_view text, std::size_t i) {
  char32_t code = 0;
  const std::size_t length = decode_utf8(text, i, code);
  if (length == 0) return {0, 1, false};
  return {code, length, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const CodePointStep step = code_point_at(text, i);
    if (!step.valid || !is_white_space(step.code)) {
      if (!seen) begin = i;
      seen = true;
      // `end` moves on with each non-space, so inner white space stays: for " a b " `begin` is 1
      // and `end` finishes at 4, which gives "a b".
      end = i + step.length;
    }
    i += step.length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

// The inverse of decode_utf8, without a check of its own. U+20AC takes the three-byte branch:
// 0x20AC >> 12 is 2 and gives E2, the middle six bits give 82 and the last six AC.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The length of the control at text[i], 0 when there is none.
std::size_t control_at(std::string_view text, std::size_t i, bool keep_line_feed) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) {
    // A kept line break may be written CR LF.
    const bool line_break = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    // A CR is kept only right before an LF; a lone CR stays a control even with `keep_line_feed`,
    // since it would send the cursor back to the start of the line.
    return keep_line_feed && line_break ? 0 : 1;
  }
  if (c == 0x7F) return 1;
  // U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 before a higher byte, such as C2 A0, is
  // ordinary text.
  if (c == 0xC2 && i + 1 < text.size()) {
    const unsigned char next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

bool has_controls(std::string_view text, bool keep_line_feed) {
  // Most texts hold no byte a control can start with; one pass without an
  // early exit, which the compiler runs over many bytes at once, shows it.
  unsigned char starts = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    starts |= static_cast<unsigned char>(c < 0x20) | static_cast<unsigned char>(c == 0x7F) |
              static_cast<unsigned char>(c == 0xC2);
  }
  if (starts == 0) return false;
  // Going on byte by byte is enough: continuation bytes lie in 0x80 to 0xBF, so none of them
  // matches the start of a control.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_at(text, i, keep_line_feed) != 0) return true;
  }
  return false;
}

std::string escape_controls(std::string_view text, bool keep_line_feed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t n = control_at(text, i, keep_line_feed);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      out += text[i];
    } else if (n == 2) {
      const unsigned char code = static_cast<unsigned char>(text[++i]);
      out += "\\u{";
      out += kHex[code >> 4];
      out += kHex[code & 15];
      out += '}';
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kiv
