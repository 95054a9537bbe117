#include "src/text/display_width.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

#include "src/text/utf8.h"

namespace kiv {

// The loops have no early exit: most texts are short and printable whole.
bool printable_ascii(std::string_view text) {
  // Eight bytes at a time: a word holds a byte below 0x20 exactly when
  // (w - 0x20 in every byte) & ~w has a high bit set, and one above 0x7E
  // (0x80 and up included) exactly when (w + 0x01 in every byte) | w has.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t outside = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    outside |= ((w - 0x20 * kOnes) & ~w) | ((w + kOnes) | w);
  }
  if ((outside & kHigh) != 0) return false;
  unsigned char tail = 0;
  for (; n > 0; ++p, --n) tail |= static_cast<unsigned char>(static_cast<unsigned char>(*p) - 0x20) > 0x5E;
  return tail == 0;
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
