#include "src/text/display_width.h"

#include <utf8proc.h>

#include "src/text/utf8.h"

namespace kiv {

// The loop has no early exit, so that the compiler tests many bytes at once.
bool printable_ascii(std::string_view text) {
  unsigned char outside = 0;
  for (char c : text) outside |= static_cast<unsigned char>(static_cast<unsigned char>(c) - 0x20) > 0x5E;
  return outside == 0;
}

std::size_t display_width(std::string_view text) {
  // Printable ASCII is one column a byte; anything else goes through the
  // Unicode tables.
  if (printable_ascii(text)) return text.size();
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePointStep step = code_point_at(text, i);
    i += step.length;
    if (!step.valid) {
      ++width;
      continue;
    }
    int columns = utf8proc_charwidth(static_cast<utf8proc_int32_t>(step.code));
    if (columns > 0) width += static_cast<std::size_t>(columns);
  }
  return width;
}

}  // namespace kiv
