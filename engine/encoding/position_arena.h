// Tree positions stored compactly: each position as the number of leading
// bytes it shares with the one before it and the bytes after them. Sharing
// is only as good as the order given; change blocks give positions in
// ascending byte order.
//
// Byte form: a columnar record (field count 1, column count 2), the shared
// prefix lengths as an Rle column, then the rests as a counted list of byte
// strings.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/columnar/records.h"
#include "engine/common/error.h"

namespace quib {

// Rebuilt positions hold the prefixes they share in full, so rows of a few
// bytes each could otherwise rebuild into a quadratic amount of memory. A
// record of `encoded_size` bytes may rebuild into at most this many shared
// bytes, far more than sorted real positions share.
inline std::uint64_t shared_position_budget(std::size_t encoded_size) {
  return (std::uint64_t{1} << 16) + 64 * std::uint64_t{encoded_size};
}

// Takes `shared` bytes from `budget`; false when it does not hold them.
inline bool take_shared_position_bytes(std::uint64_t& budget, std::uint64_t shared) {
  if (shared > budget) return false;
  budget -= shared;
  return true;
}

struct PositionArena {
  // The rows of `positions`, in the given order. Each row's suffix borrows
  // from its position, which must outlive the rows.
  static std::vector<PositionRow> encode_positions(std::span<const std::span<const std::uint8_t>> positions);

  static std::vector<std::uint8_t> encode(std::span<const PositionRow> rows);
  // The rows of a byte form; suffixes borrow from `bytes`.
  static QuibResult<std::vector<PositionRow>> decode(std::span<const std::uint8_t> bytes);

  // The positions rebuilt from rows. A shared prefix longer than the
  // position before it is a DecodeError, and so are rows that share more
  // than shared_position_budget of their suffixes' bytes.
  static QuibResult<std::vector<std::vector<std::uint8_t>>> decode_positions(
      std::span<const PositionRow> rows);
};

}  // namespace quib
