// Entries of the encoding arenas: the tables through which change blocks and
// container-state snapshots refer to containers and tree positions by index.
//
// EncodedContainer is one row of the container arena, written whole:
//   field count (LEB128, 4) | is_root (byte 0/1) | kind (byte, type code)
//   | peer_idx (LEB128 u64) | key_idx_or_counter (zigzag i32)
// The position arena's record is field count 1, then a column group of
// PositionRow: shared_prefix_len (Rle u64), suffix (plain byte strings).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/columnar/records.h"
#include "engine/common/column_cursor.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/encoding/compact_error.h"

namespace quib {

struct EncodedContainer {
  bool is_root = false;
  // The container type code: 0 Map, 1 List, 2 Text, 3 Tree, 4 MovableList;
  // any other code is a kind this engine does not know.
  std::uint8_t kind = 0;
  // Normal containers: index of the creating op's peer in the peer list.
  std::uint64_t peer_idx = 0;
  // Root: index of its name in the key list. Normal: the creating op's
  // counter.
  std::int32_t key_idx_or_counter = 0;

  friend bool operator==(const EncodedContainer&, const EncodedContainer&) = default;

  // Appends the row form.
  void write(std::vector<std::uint8_t>& out) const;
  // Reads one row. A row with fewer than four fields fails with
  // kDecodeCustom before the first missing one; fields beyond the fourth are
  // not read (a following row then starts inside them, as the format has it).
  static std::expected<EncodedContainer, CompactError> read(ColumnCursor& cursor);

  // The container id, resolving the indexes against the lists of the
  // encoding the row belongs to. An index out of range, or a kind code of
  // 128 or more (no container id can carry it), is DecodeDataCorruptionError.
  QuibResult<ContainerID> to_container_id(std::span<const PeerID> peers, std::span<const InternalString> keys) const;
};

// Appends the column group of a PositionArena record (column count 2, then
// the two columns).
void encode_position_columns(std::span<const PositionRow> rows, std::vector<std::uint8_t>& out);
// The whole PositionArena record: field count 1, then the column group.
std::vector<std::uint8_t> position_arena_to_columnar_bytes(std::span<const PositionRow> rows);

// Reads a whole PositionArena record. The rows' suffixes borrow from the
// cursor's input. Given `lengths`, appends the number of values each of the
// two columns held (the rows are as many as the shorter one).
std::expected<std::vector<PositionRow>, ColumnarError> decode_single_column_record(
    ColumnCursor& cursor, std::vector<std::size_t>* lengths = nullptr);
// Its inner step: the column group.
std::expected<std::vector<PositionRow>, ColumnarError> decode_position_columns(
    ColumnCursor& cursor, std::vector<std::size_t>* lengths = nullptr);

}  // namespace quib
