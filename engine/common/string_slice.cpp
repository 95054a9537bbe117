#include "engine/common/string_slice.h"

#include "engine/common/assert.h"

namespace quib {

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c < 0xE0) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c < 0xF5) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Over-long forms, surrogates and values past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

StringSlice StringSlice::from_bytes(BytesSlice bytes) {
  QUIB_ASSERT_MSG(is_utf8(bytes.as_str()), "internal error: a text slice is not UTF-8");
  return StringSlice(std::move(bytes));
}

std::string_view StringSlice::as_str() const {
  if (const auto* slice = std::get_if<BytesSlice>(&bytes_)) return slice->as_str();
  return std::get<std::string>(bytes_);
}

std::size_t StringSlice::unicode_len() const {
  std::size_t n = 0;
  for (char c : as_str()) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void debug_fmt(DebugOut& out, const StringSlice& s) { DebugStruct(out, "StringSlice").field("bytes", s.as_str()).finish(); }

}  // namespace quib
