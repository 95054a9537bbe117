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

struct PositionArena {
  // The rows of `positions`, in the given order. Each row's suffix borrows
  // from its position, which must outlive the rows.
  static std::vector<PositionRow> encode_positions(std::span<const std::span<const std::uint8_t>> positions);

  static std::vector<std::uint8_t> encode(std::span<const PositionRow> rows);
  // The rows of a byte form; suffixes borrow from `bytes`.
  static std::expected<std::vector<PositionRow>, QuibError> decode(std::span<const std::uint8_t> bytes);

  // The positions rebuilt from rows. A shared prefix longer than the
  // position before it is a DecodeError.
  static std::expected<std::vector<std::vector<std::uint8_t>>, QuibError> decode_positions(
      std::span<const PositionRow> rows);
};

}  // namespace quib
