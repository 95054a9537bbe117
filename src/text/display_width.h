// How many terminal columns text takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv {

// The display width of UTF-8 text on a terminal. A byte that does not
// start a valid UTF-8 sequence counts one column.
std::size_t display_width(std::string_view text);

// Whether every byte is printable ASCII (U+0020 to U+007E), text whose
// width is its length.
bool printable_ascii(std::string_view text);

}  // namespace kiv
