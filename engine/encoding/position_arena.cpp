/*
 * Front-codes a list of byte strings against their predecessors and rebuilds them.
 * encode_positions and encode take positions to rows and rows to bytes; decode and
 * decode_positions undo those two steps in reverse. Row order carries meaning both ways, since a
 * row can be rebuilt only from the position just before it.
 */
#include "engine/encoding/position_arena.h"

#include <algorithm>

#include "engine/common/column_cursor.h"
#include "engine/encoding/arenas.h"

namespace quib {

std::vector<PositionRow> PositionArena::encode_positions(std::span<const std::span<const std::uint8_t>> positions) {
  std::vector<PositionRow> rows;
  rows.reserve(positions.size());
  std::span<const std::uint8_t> prev;
  for (std::span<const std::uint8_t> pos : positions) {
    std::size_t limit = std::min(prev.size(), pos.size());
    std::size_t shared = 0;
    while (shared < limit && prev[shared] == pos[shared]) ++shared;
    // After "abc", the position "abd" shares 2 bytes and becomes the row {2, "d"}. The first
    // position meets an empty prev and so shares 0.
    rows.push_back(PositionRow{shared, pos.subspan(shared)});
    prev = pos;
  }
  return rows;
}

std::vector<std::uint8_t> PositionArena::encode(std::span<const PositionRow> rows) {
  return position_arena_to_columnar_bytes(rows);
}

QuibResult<std::vector<PositionRow>> PositionArena::decode(std::span<const std::uint8_t> bytes) {
  ColumnCursor cursor(bytes);
  auto rows = decode_single_column_record(cursor);
  if (!rows) return std::unexpected(rows.error().to_quib_error());
  return std::move(*rows);
}

QuibResult<std::vector<std::vector<std::uint8_t>>> PositionArena::decode_positions(
    std::span<const PositionRow> rows) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(rows.size());
  std::size_t encoded = 0;
  // The extra 1 lets a row with an empty suffix still add to the budget: 3 rows with 4 suffix
  // bytes count as 7, which allows 65536 + 448 shared bytes.
  for (const PositionRow& row : rows) encoded += row.suffix.size() + 1;
  std::uint64_t budget = shared_position_budget(encoded);
  for (const PositionRow& row : rows) {
    std::vector<std::uint8_t> pos;
    if (!out.empty()) {
      const std::vector<std::uint8_t>& prev = out.back();
      // Must come before the assign below, which would otherwise copy past the end of prev.
      if (row.shared_prefix_len > prev.size()) {
        return std::unexpected(QuibError::DecodeError{"position shares more bytes than the one before it has"});
      }
      if (!take_shared_position_bytes(budget, row.shared_prefix_len))
        return std::unexpected(QuibError::DecodeError{"positions share more bytes than their record can hold"});
      pos.assign(prev.begin(), prev.begin() + static_cast<std::ptrdiff_t>(row.shared_prefix_len));
    }
    pos.insert(pos.end(), row.suffix.begin(), row.suffix.end());
    out.push_back(std::move(pos));
  }
  return out;
}

}  // namespace quib
