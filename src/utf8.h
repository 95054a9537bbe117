// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv {

// Decodes the UTF-8 sequence at `text[i]` into `code`; returns its length,
// or 0 when no well-formed sequence starts there. Requires: i < text.size().
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace kiv
