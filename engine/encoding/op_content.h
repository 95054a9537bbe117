// Turning a change-block op back into its content, and the block's
// delete-start record.
//
// The change-block decoder walks a block's ops in order; for each it reads
// the value with read_block_values and calls decode_op_content, which
// rebuilds the OpContent from the container's kind, the op's prop and the
// value. Inserted text and list items are stored into the document's
// SharedArena as they are decoded, so the content refers to them by range.
//
// Accepted (container kind, value kind) pairs:
//   Text         Null -> StyleEnd; String -> InsertText; RangeDelete ->
//                Delete; StyleOpen -> StyleStart
//   Map          KeyDelete -> removal; Nested -> set (prop: key index)
//   List         RangeDelete -> Delete; Nested List -> Insert
//   MovableList  as List, plus ElementMove -> Move, ElementSet -> Set
//   Tree         IdTreeMove -> create, move or delete; IndexedTreeMove ->
//                what the registers' decode_indexed_tree_move gives
//   unknown      anything: kept as prop and owned value, re-encoded unchanged
// Every other pair, an index outside its register, a delete with no
// delete-start row left, and a position or style range that is negative or
// overflows is DecodeDataCorruptionError.
//
// The delete-start record gives each delete op, in op order, the id of its
// first deleted element and its signed length: field count 3, then three
// DeltaRle columns peer_index (u64), counter (i32), signed_len (i64).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/columnar/columnar_internal.h"
#include "engine/columnar/strategy/rle.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/change/op.h"
#include "engine/encoding/value_encoding.h"

namespace quib {

struct DeleteStartRow {
  std::uint64_t peer_index = 0;  // peer register index of the first deleted element
  Counter counter = 0;           // its counter
  std::int64_t signed_len = 0;   // negative for a run deleted backwards
  friend bool operator==(const DeleteStartRow&, const DeleteStartRow&) = default;
};

// The delete-start rows of a block, taken one per delete op in op order.
class DeleteStartRows {
 public:
  explicit DeleteStartRows(std::span<const DeleteStartRow> rows) : rows_(rows) {}
  // The next row, or none when every row has been taken.
  const DeleteStartRow* take() { return next_ < rows_.size() ? &rows_[next_++] : nullptr; }
  std::size_t taken() const { return next_; }

 private:
  std::span<const DeleteStartRow> rows_;
  std::size_t next_ = 0;
};

// The block's registers as the op content decoder reads them. Borrowed for
// the decoding of one block.
struct OpRegisters {
  using TreeMoveDecoder = std::function<QuibResult<TreeOp>(
      std::span<const std::vector<std::uint8_t>> positions, const op_value::IndexedTreeMove& value, ID op_id)>;

  std::span<const InternalString> keys;
  std::span<const PeerID> peers;
  // Resolves an IndexedTreeMove. Change blocks hold no register of tree ids
  // and leave it empty: such a value is then corrupt data.
  TreeMoveDecoder decode_indexed_tree_move;
  // The positions as keys, made once and shared by every op that names one
  // (a forged block may name one long position from many ops); empty: each
  // op makes its own from the byte strings.
  std::span<const FractionalIndex> position_keys;
};

// Rebuilds one op's content. `container` is the op's container type, `prop`
// its prop, `value` its decoded value; `positions` the block's tree
// position byte strings in register order; `op_id` the block's peer and the
// op's counter.
QuibResult<OpContent> decode_op_content(ContainerType container, std::int32_t prop, const OpValue& value,
                                        DeleteStartRows& deletes, const SharedArena& arena,
                                        const OpRegisters& registers,
                                        std::span<const std::vector<std::uint8_t>> positions, ID op_id);

// Writes the field count 3 and the three columns; the change-block encoder
// wraps them in a one-field record (leading byte 01).
void encode_delete_starts(std::span<const DeleteStartRow> rows, std::vector<std::uint8_t>& out);
// Reads a delete-start table (its field count and columns), the enclosing
// record's field count having been read. A field count below 3 fails with
// kDeserializeCustom; so does a column of more than `max_rows` values (a
// block has at most one row per op). Columns of different lengths are an
// error: a row without all three fields means the table is damaged.
std::expected<std::vector<DeleteStartRow>, ColumnarError> decode_delta_rle_columns(
    ColumnCursor& cursor, std::size_t max_rows = kDefaultMaxColumnValues);

}  // namespace quib
