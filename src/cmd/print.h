// Writing a command's result to standard output.
#pragma once

#include <cstdio>
#include <string_view>

namespace kiv {

// Writes `text` and a line feed to standard output.
inline void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace kiv
