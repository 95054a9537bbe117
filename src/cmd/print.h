// Writing a command's result to its output.
#pragma once

#include <cstdio>
#include <string_view>

namespace kiv {

// Writes `text` and a line feed to `out`.
inline void print_line(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
}

}  // namespace kiv
