// Columnar records of container states: the element ids of a list state
// (ListIdsRecord), the node table of a tree state (TreeStateRecord) and the
// position arena record that the tree record embeds.
//
// Record frame: the field count (LEB128), then each field. A column group is
// its column count, then one column field per row field (LEB128 byte length,
// then the column in the field's strategy). Rows are reassembled from the
// decoded columns; the number of rows is the length of the shortest column
// and the values of longer columns beyond it are dropped. A reader fails
// with kDeserializeCustom when a record or group has fewer fields than it
// needs, and reads a record with more from its known fields.
//
// The record readers take the indexes stored in the rows as they are; the
// state decoders resolve them (and must reject an index out of range). A
// reader given `lengths` appends the number of values each column held, in
// column order, for decoders that require the columns to agree.
// Failures are ColumnarError::SerializeError carrying the serializer's kind.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/columnar/columnar_internal.h"
#include "engine/columnar/strategy/rle.h"

namespace quib {

// One element of a list state: its IdFull is (peer table[peer_index],
// Lamport counter + lamport_offset, counter).
struct ListIdRow {
  std::uint64_t peer_index = 0;
  std::int32_t counter = 0;
  std::int32_t lamport_offset = 0;
  friend bool operator==(const ListIdRow&, const ListIdRow&) = default;
};

// Appends the column group of a ListIdsRecord (column count 3, then the
// three DeltaRle columns).
void encode_list_state_columns(std::span<const ListIdRow> rows, std::vector<std::uint8_t>& out);
// Reads that column group from a cursor placed after the record's field
// count (which the caller reads, refusing 0). A column of more than
// `max_rows` values fails (a state holds at most one row per op of its
// document, which is what a caller passes). When `lengths` is given it
// receives each column's length, so a caller can require equal columns.
std::expected<std::vector<ListIdRow>, ColumnarError> decode_list_state_columns(
    ColumnCursor& cursor, std::size_t max_rows = kDefaultMaxColumnValues,
    std::vector<std::size_t>* lengths = nullptr);

// The whole record: field count 1, then the column group.
std::vector<std::uint8_t> list_ids_to_columnar_bytes(std::span<const ListIdRow> rows);
std::expected<std::vector<ListIdRow>, ColumnarError> decode_list_ids_record(
    ColumnCursor& cursor, std::size_t max_rows = kDefaultMaxColumnValues,
    std::vector<std::size_t>* lengths = nullptr);

// One position of a position arena: the number of leading bytes it shares
// with the position before it, and the rest of its bytes.
struct PositionRow {
  std::uint64_t shared_prefix_len = 0;
  std::span<const std::uint8_t> suffix;  // borrowed
  friend bool operator==(const PositionRow& a, const PositionRow& b) {
    return a.shared_prefix_len == b.shared_prefix_len && std::equal(a.suffix.begin(), a.suffix.end(),
                                                                    b.suffix.begin(), b.suffix.end());
  }
};

// The node id of a tree node: (peer table[peer_index], counter).
struct TreeNodeIdRow {
  std::uint64_t peer_index = 0;
  std::int32_t counter = 0;
  friend bool operator==(const TreeNodeIdRow&, const TreeNodeIdRow&) = default;
};

// Row i describes the node of id row i.
struct TreeNodeRow {
  // 0: under the tree's root; 1: deleted; k >= 2: the node of id row k - 2.
  std::uint64_t parent = 0;
  std::uint64_t move_peer_index = 0;
  std::int32_t move_counter = 0;
  std::int32_t move_lamport_offset = 0;
  std::uint64_t position_index = 0;
  friend bool operator==(const TreeNodeRow&, const TreeNodeRow&) = default;
};

struct TreeStateRecord {
  std::vector<TreeNodeIdRow> id_rows;
  std::vector<TreeNodeRow> node_rows;
  // A PositionArena record; borrowed from the input when decoded, and from
  // the caller when encoded.
  std::span<const std::uint8_t> positions;
  // Always written empty; whatever it holds is ignored when read.
  std::span<const std::uint8_t> spare;
};

// Appends a whole TreeStateRecord (field count 4). `spare` is not written.
void encode_tree_state_columns(const TreeStateRecord& record, std::vector<std::uint8_t>& out);
// Reads one; `positions` and `spare` borrow from the cursor's input. A
// column of more than `max_rows` values fails; `lengths` as above.
std::expected<TreeStateRecord, ColumnarError> decode_tree_state_columns(
    ColumnCursor& cursor, std::size_t max_rows = kDefaultMaxColumnValues,
    std::vector<std::size_t>* lengths = nullptr);

}  // namespace quib
