/*
 * Decodes integers, byte strings and text from a borrowed range by advancing pos_ towards end_.
 * The varint readers share read_leb, each giving the length limit and the largest last byte of its
 * width, and the signed ones undo zigzag on the result. Byte strings go through read_bytes, which
 * reads a length and passes it to take_bytes; the text readers then check the bytes as UTF-8
 * before they copy or lend them.
 */
#include "engine/common/column_cursor.h"

#include <algorithm>
#include <cstring>

#include "engine/common/assert.h"

namespace quib {

namespace {

// Reads LEB128 of at most `max_bytes` bytes, whose last byte may not exceed
// `last_max`.
template <class U>
std::expected<U, WireError> read_leb(std::span<const std::uint8_t> data, std::size_t& pos, std::size_t end,
                                     int max_bytes, std::uint8_t last_max) {
  // Each byte carries seven bits, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
  U value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos >= end) return std::unexpected(WireError::kUnexpectedEnd);
    std::uint8_t b = data[pos++];
    // The last allowed byte has room only for the bits still missing: after 9 bytes a 64-bit value
    // lacks 1 bit, after 4 a 32-bit one lacks 4, after 18 a 128-bit one lacks 2. Anything larger
    // would be shifted out unnoticed.
    if (i == max_bytes - 1) {
      if (b > last_max) return std::unexpected(WireError::kBadVarint);
      value |= static_cast<U>(b) << (7 * i);
      return value;
    }
    value |= static_cast<U>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(WireError::kBadVarint);  // not reached: the last byte returns
}

}  // namespace

ColumnCursor::ColumnCursor(std::span<const std::uint8_t> bytes, std::size_t limit) : data_(bytes), end_(limit) {
  QUIB_ASSERT(limit <= bytes.size());
}

std::expected<std::uint64_t, WireError> ColumnCursor::read_varint() {
  return read_leb<std::uint64_t>(data_, pos_, end_, 10, 0x01);
}

std::expected<std::uint32_t, WireError> ColumnCursor::read_varint_u32() {
  return read_leb<std::uint32_t>(data_, pos_, end_, 5, 0x0F);
}

std::expected<std::int32_t, WireError> ColumnCursor::read_zigzag_i32() {
  auto u = read_varint_u32();
  if (!u) return std::unexpected(u.error());
  return zigzag_decode32(*u);
}

std::expected<std::int64_t, WireError> ColumnCursor::read_zigzag_i64() {
  auto u = read_varint();
  if (!u) return std::unexpected(u.error());
  return zigzag_decode64(*u);
}

std::expected<i128, WireError> ColumnCursor::read_zigzag_i128() {
  auto u = read_leb<u128>(data_, pos_, end_, 19, 0x03);
  if (!u) return std::unexpected(u.error());
  return zigzag_decode128(*u);
}

std::expected<std::uint8_t, WireError> ColumnCursor::read_u8() {
  if (pos_ >= end_) return std::unexpected(WireError::kUnexpectedEnd);
  return data_[pos_++];
}

std::expected<std::span<const std::uint8_t>, WireError> ColumnCursor::take_bytes(std::uint64_t n) {
  // Compared with what remains, because pos_ + n could wrap for a length read from the input.
  if (n > end_ - pos_) return std::unexpected(WireError::kUnexpectedEnd);
  auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

std::expected<std::span<const std::uint8_t>, WireError> ColumnCursor::read_bytes() {
  auto n = read_varint();
  if (!n) return std::unexpected(n.error());
  return take_bytes(*n);
}

std::expected<std::string, WireError> ColumnCursor::read_string() {
  auto bytes = read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return std::unexpected(WireError::kBadUtf8);
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string_view, WireError> ColumnCursor::read_str() {
  auto bytes = read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return std::unexpected(WireError::kBadUtf8);
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::expected<std::vector<std::uint8_t>, WireError> ColumnCursor::read_byte_seq(std::uint64_t n) {
  std::vector<std::uint8_t> out;
  // n may claim far more than the input holds, so the reservation is capped and the loop finds the
  // real end.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 20)));
  for (std::uint64_t i = 0; i < n; ++i) {
    if (pos_ >= end_) return std::unexpected(WireError::kUnexpectedEnd);
    out.push_back(data_[pos_++]);
  }
  return out;
}

namespace {

// Whether every byte is below 0x80, read a word at a time: the last word
// overlaps the one before it rather than ending byte by byte, since most
// texts (keys above all) are short.
bool is_ascii(const std::uint8_t* p, std::size_t n) {
  // For 13 bytes the loop reads 0..7 and the final load reads 5..12. Bytes seen twice do no harm,
  // since the words are only ORed together.
  if (n >= 8) {
    std::uint64_t any = 0, word;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      any |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    return ((any | word) & 0x8080808080808080ull) == 0;
  }
  // For 6 bytes, head covers 0..3 and tail 2..5.
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return ((head | tail) & 0x80808080u) == 0;
  }
  unsigned any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= p[i];
  return (any & 0x80u) == 0;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> s) {
  if (is_ascii(s.data(), s.size())) return true;
  std::size_t i = 0, n = s.size();
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The word holds a non-ASCII byte somewhere; ASCII bytes before it are stepped over singly
      // below.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The word loop can stop exactly at the end, where s[i] would be out of range.
    if (i == n) break;
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte gives the sequence length and the top bits of the code point. A stray
    // continuation byte, or one from F8 up, matches no form and is refused.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads len - 1 bytes past the lead.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses values that would fit a shorter sequence: C0 80 decodes to 0 in two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // ED A0 80 gives the surrogate D800, and F4 90 80 80 gives 110000, just past the last code
    // point.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace quib
