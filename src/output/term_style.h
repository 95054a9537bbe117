// Colour for terminal output. Styled text is written as a prefix field, the
// text, then `reset`; with the plain set the same format yields the bare
// text, so callers never branch on colour.
#pragma once

#include <string_view>

namespace kiv {

struct TermStyle {
  std::string_view red;
  std::string_view green;
  std::string_view yellow;
  std::string_view blue;
  std::string_view bold;
  std::string_view reset;
};

// The two style sets; the style functions return references to these.
extern const TermStyle kColouredStyle;
extern const TermStyle kPlainStyle;

// Whether output on file descriptor `fd` gets colour: only when it is a
// terminal and NO_COLOR is absent from the environment (present with any
// value, the empty text included, turns colour off). Decided afresh on each
// call.
bool colour_enabled(int fd);

// The style set for standard output (fd 1) and standard error (fd 2).
const TermStyle& stdout_style();
const TermStyle& stderr_style();

}  // namespace kiv
