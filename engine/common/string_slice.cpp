#include "engine/common/string_slice.h"

#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"

namespace quib {

StringSlice StringSlice::from_bytes(BytesSlice bytes) {
  QUIB_ASSERT_MSG(is_valid_utf8(bytes.bytes()), "internal error: a text slice is not UTF-8");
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
