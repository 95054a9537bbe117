/*
 * Pairs a set of ANSI escape sequences with a set of empty strings and picks one per standard
 * stream.
 */
#include "src/output/term_style.h"

#include <unistd.h>

#include <cstdlib>

namespace kiv {

const TermStyle kColouredStyle{"\x1b[31m", "\x1b[32m", "\x1b[33m",
                               "\x1b[34m", "\x1b[1m",  "\x1b[0m"};
const TermStyle kPlainStyle{"", "", "", "", "", ""};

// isatty also returns 0 on error, so a closed descriptor gets no colour.
bool colour_enabled(int fd) { return isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr; }

const TermStyle& stdout_style() {
  return colour_enabled(STDOUT_FILENO) ? kColouredStyle : kPlainStyle;
}

const TermStyle& stderr_style() {
  return colour_enabled(STDERR_FILENO) ? kColouredStyle : kPlainStyle;
}

}  // namespace kiv
