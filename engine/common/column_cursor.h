// Readers of the engine's compact byte forms.
//
// A ColumnCursor walks a borrowed byte range from a position up to an end
// limit; nothing at or past the limit is read, and the cursor only moves
// forward. It is also the slice reader of version vectors, frontiers and op
// ids (`SliceReader`). Integers are decoded in place and byte strings are
// borrowed from the input: only read_string and read_byte_seq allocate.
//
// Failures are WireError values (engine/common/leb128.h):
//   kUnexpectedEnd  the limit is reached before the last byte of a value;
//   kBadVarint      the 10th byte of a 64-bit varint is above 0x01, the 5th
//                   of a 32-bit one above 0x0F, the 19th of a 128-bit one
//                   above 0x03 (a continuation bit on it included);
//   kBadUtf8        read_string over bytes that are not UTF-8.
// Varint reads consume every byte they look at, also when they fail; only
// take_bytes leaves the position unchanged on failure (so a failed read_bytes
// whose length was read stays just after the length). Redundant high zero
// groups within the limits are accepted (80 00 reads as 0).
//
// The cursor borrows its bytes: they must outlive it and every span it hands
// out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/leb128.h"

namespace quib {

class ColumnCursor {
 public:
  explicit ColumnCursor(std::span<const std::uint8_t> bytes) : data_(bytes), end_(bytes.size()) {}
  // Requires: limit <= bytes.size().
  ColumnCursor(std::span<const std::uint8_t> bytes, std::size_t limit);

  std::size_t position() const { return pos_; }
  std::size_t end() const { return end_; }
  std::size_t remaining() const { return end_ - pos_; }
  bool at_end() const { return pos_ >= end_; }

  std::expected<std::uint64_t, WireError> read_varint();
  std::expected<std::uint64_t, WireError> read_varint_u64() { return read_varint(); }
  std::expected<std::uint32_t, WireError> read_varint_u32();
  // A 32-bit zigzag counter (at most 5 bytes).
  std::expected<std::int32_t, WireError> read_zigzag_i32();
  std::expected<std::int64_t, WireError> read_zigzag_i64();
  std::expected<i128, WireError> read_zigzag_i128();
  // One byte.
  std::expected<std::uint8_t, WireError> read_u8();
  // The next n bytes, borrowed; unexpected end (position unchanged) when
  // fewer than n remain.
  std::expected<std::span<const std::uint8_t>, WireError> take_bytes(std::uint64_t n);
  // A LEB128 length, then that many bytes, borrowed.
  std::expected<std::span<const std::uint8_t>, WireError> read_bytes();
  // read_bytes, checked to be UTF-8, copied.
  std::expected<std::string, WireError> read_string();
  // read_bytes, checked to be UTF-8, borrowed.
  std::expected<std::string_view, WireError> read_str();
  // n single bytes, copied. Reserves at most 1 MiB up front whatever n says.
  std::expected<std::vector<std::uint8_t>, WireError> read_byte_seq(std::uint64_t n);
  // The bytes from the position to the limit; the cursor does not move.
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_, end_ - pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t end_;
};

// The reader over a byte range from its position to its end.
using SliceReader = ColumnCursor;

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace quib
