/*
 * Turns a container kind, prop and decoded value into an OpContent, and stores the delete-start
 * table as three parallel columns. decode_op_content picks a helper by container kind, and the
 * helper checks the value kind, resolves register indexes and only then writes text or list items
 * to the arena. Range deletes carry no target id in their value: it comes from the DeleteStartRows
 * cursor, which all ops of a block share. Ops must therefore be decoded once each and in stored
 * order, or later deletes pick up the wrong rows.
 */
#include "engine/encoding/op_content.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace quib {

namespace {

namespace ov = op_value;

QuibError corrupt() { return QuibError::DecodeDataCorruptionError{}; }

// Lets helpers with different result types refuse input with the same corruption error. T has to
// be named at the call because nothing in the arguments gives it.
template <class T>
QuibResult<T> fail() {
  return std::unexpected(corrupt());
}

std::optional<PeerID> peer_at(const OpRegisters& r, std::uint64_t index) {
  // The bound is tested on the full 64-bit index, before the cast, so a huge index cannot be
  // narrowed into a valid one. With 2 peers, indexes 0 and 1 resolve and 2 gives none.
  if (index >= r.peers.size()) return std::nullopt;
  return r.peers[static_cast<std::size_t>(index)];
}

// A delete from the next delete-start row. Deleted positions must be
// non-negative and the atom length must fit a Counter.
QuibResult<OpContent> decode_delete(std::int32_t prop, DeleteStartRows& deletes, const OpRegisters& registers) {
  // Taking the row moves the shared cursor even if a later check refuses the op, so a caller
  // cannot retry the same op with the same cursor.
  const DeleteStartRow* row = deletes.take();
  if (!row) return fail<OpContent>();
  auto peer = peer_at(registers, row->peer_index);
  if (!peer) return fail<OpContent>();
  DeleteSpan span{prop, row->signed_len};
  // This bound comes before the computation of the lowest position, so the length is known to fit
  // the signed cast there.
  if (span.len() > static_cast<std::uint64_t>(std::numeric_limits<Counter>::max())) return fail<OpContent>();
  // A backward span deletes pos, pos - 1, ..., pos - len + 1.
  std::int64_t lowest = span.is_forward() ? span.pos : span.pos - static_cast<std::int64_t>(span.len()) + 1;
  // A backward span starts at its highest position, so checking pos alone is not enough. With pos
  // 5 and signed_len -3 it covers 5, 4 and 3, and lowest is 3; with pos 1 and the same length
  // lowest would be -1 and the op is refused.
  if (span.pos < 0 || lowest < 0) return fail<OpContent>();
  return OpContent(ListOpContent(ListOpContent::Delete{DeleteSpanWithId{ID(*peer, row->counter), span}}));
}

// A list insert of the items of a nested List value.
QuibResult<OpContent> decode_list_insert(std::int32_t prop, const OpValue& value, const SharedArena& arena) {
  const auto* nested = std::get_if<ov::Nested>(&value.v);
  if (!nested || prop < 0) return fail<OpContent>();
  const QuibListValue* list = nested->value.as_list();
  if (!list) return fail<OpContent>();
  // Allocation comes after every check, so a refused op adds no values to the arena. The content
  // keeps only the returned range and needs this arena to be read.
  SliceRange range = arena.alloc_values(list->get());
  return OpContent(ListOpContent(ListOpContent::Insert{range, static_cast<std::uint64_t>(prop)}));
}

QuibResult<OpContent> decode_text(std::int32_t prop, const OpValue& value, DeleteStartRows& deletes,
                                  const SharedArena& arena, const OpRegisters& registers) {
  switch (value.kind()) {
    case OpValueKind::kNull:
      return OpContent(ListOpContent(ListOpContent::StyleEnd{}));
    case OpValueKind::kString: {
      if (prop < 0) return fail<OpContent>();
      const auto& s = std::get<ov::String<std::string_view>>(value.v);
      // One allocation yields both a byte range and a unicode range. The op records the bytes
      // along with the unicode start and length, so both describe the same stored text.
      StrAllocResult stored = arena.alloc_str(s.text);
      return OpContent(ListOpContent(ListOpContent::InsertText{stored.bytes, stored.unicode.start,
                                                               stored.unicode.len(),
                                                               static_cast<std::uint32_t>(prop)}));
    }
    case OpValueKind::kRangeDelete:
      return decode_delete(prop, deletes, registers);
    case OpValueKind::kStyleOpen: {
      const auto& style = std::get<ov::StyleOpen>(value.v);
      if (prop < 0) return fail<OpContent>();
      // The end is exclusive of nothing but the sum itself: prop 4 with len 3 gives start 4 and
      // end 7. It is held in 64 bits so that an end too large for the u32 field is refused before
      // the cast.
      std::uint64_t end = static_cast<std::uint64_t>(prop) + style.len;
      if (end > std::numeric_limits<std::uint32_t>::max()) return fail<OpContent>();
      return OpContent(ListOpContent(ListOpContent::StyleStart{static_cast<std::uint32_t>(prop),
                                                               static_cast<std::uint32_t>(end), style.key,
                                                               style.value, TextStyleInfo{style.info}}));
    }
    default:
      return fail<OpContent>();
  }
}

QuibResult<OpContent> decode_map(std::int32_t prop, const OpValue& value, const OpRegisters& registers) {
  // For maps prop is an index into the key register, not a position. The sign test must come
  // first, since a negative prop cast to unsigned would become a huge number.
  if (prop < 0 || static_cast<std::uint64_t>(prop) >= registers.keys.size()) return fail<OpContent>();
  const InternalString& key = registers.keys[static_cast<std::size_t>(prop)];
  // A removal is a MapSet with no value, which stays distinct from a nested null, where the key is
  // set to a null value.
  if (value.kind() == OpValueKind::kKeyDelete) return OpContent(MapSet{key, std::nullopt});
  if (const auto* nested = std::get_if<ov::Nested>(&value.v)) return OpContent(MapSet{key, nested->value});
  return fail<OpContent>();
}

QuibResult<OpContent> decode_movable_list(std::int32_t prop, const OpValue& value, DeleteStartRows& deletes,
                                          const SharedArena& arena, const OpRegisters& registers) {
  switch (value.kind()) {
    case OpValueKind::kRangeDelete:
      return decode_delete(prop, deletes, registers);
    case OpValueKind::kNested:
      return decode_list_insert(prop, value, arena);
    case OpValueKind::kElementMove: {
      const auto& m = std::get<ov::ElementMove>(value.v);
      auto peer = peer_at(registers, m.elem_peer);
      // The moved element is named by peer and lamport, so its peer index must resolve; prop is
      // the destination, while the value carries the source position.
      if (!peer || prop < 0) return fail<OpContent>();
      return OpContent(ListOpContent(ListOpContent::Move{
          static_cast<std::uint32_t>(m.from), IdLp(*peer, static_cast<Lamport>(m.elem_lamport)),
          static_cast<std::uint32_t>(prop)}));
    }
    case OpValueKind::kElementSet: {
      const auto& set = std::get<ov::ElementSet>(value.v);
      auto peer = peer_at(registers, set.elem_peer);
      if (!peer) return fail<OpContent>();
      return QuibResult<OpContent>(std::in_place, ListOpContent::Set{IdLp(*peer, set.elem_lamport), set.value});
    }
    default:
      return fail<OpContent>();
  }
}

QuibResult<OpContent> decode_tree(const OpValue& value, const OpRegisters& registers,
                                  std::span<const std::vector<std::uint8_t>> positions, ID op_id) {
  if (const auto* indexed = std::get_if<ov::IndexedTreeMove>(&value.v)) {
    // Calling an empty std::function would throw, so its absence is turned into the ordinary
    // corruption error first.
    if (!registers.decode_indexed_tree_move) return fail<OpContent>();
    auto op = registers.decode_indexed_tree_move(positions, *indexed, op_id);
    if (!op) return std::unexpected(op.error());
    return OpContent(std::move(*op));
  }
  const auto* move = std::get_if<ov::IdTreeMove>(&value.v);
  if (!move) return fail<OpContent>();
  auto subject = peer_at(registers, move->subject_peer);
  if (!subject) return fail<OpContent>();
  TreeID target(*subject, move->subject_counter);

  // Stays empty when the move names no parent, and is passed on that way to the create or move
  // below.
  std::optional<TreeID> parent;
  if (move->parent) {
    auto parent_peer = peer_at(registers, move->parent->peer);
    if (!parent_peer) return fail<OpContent>();
    parent = TreeID(*parent_peer, move->parent->counter);
    // A delete is stored as a move under the delete root. It returns before the position is looked
    // at, so a delete's position index is not checked.
    if (parent->is_delete_root()) return OpContent(TreeOp(TreeOp::Delete{target}));
  }
  if (move->position >= positions.size()) return fail<OpContent>();
  const std::size_t at = static_cast<std::size_t>(move->position);
  // The shared keys must be in the same order as the byte strings, because one index serves both.
  // An index past the end of the keys falls back to building a key from the bytes.
  FractionalIndex position = at < registers.position_keys.size() ? registers.position_keys[at]
                                                                  : FractionalIndex::from_vec(positions[at]);
  // A node takes the id of the op that creates it, so a target equal to op_id means create, and
  // any other target is a move of an existing node.
  if (target == TreeID(op_id)) return OpContent(TreeOp(TreeOp::Create{target, parent, std::move(position)}));
  return OpContent(TreeOp(TreeOp::Move{target, parent, std::move(position)}));
}

}  // namespace

QuibResult<OpContent> decode_op_content(ContainerType container, std::int32_t prop, const OpValue& value,
                                        DeleteStartRows& deletes, const SharedArena& arena,
                                        const OpRegisters& registers,
                                        std::span<const std::vector<std::uint8_t>> positions, ID op_id) {
  switch (container.kind()) {
    case ContainerType::Kind::kText:
      return decode_text(prop, value, deletes, arena, registers);
    case ContainerType::Kind::kMap:
      return decode_map(prop, value, registers);
    case ContainerType::Kind::kList:
      if (value.kind() == OpValueKind::kRangeDelete) return decode_delete(prop, deletes, registers);
      if (value.kind() == OpValueKind::kNested) return decode_list_insert(prop, value, arena);
      return fail<OpContent>();
    case ContainerType::Kind::kMovableList:
      return decode_movable_list(prop, value, deletes, arena, registers);
    case ContainerType::Kind::kTree:
      return decode_tree(value, registers, positions, op_id);
    case ContainerType::Kind::kUnknown:
      // The value may borrow its text from the input, so an owned form is stored, and it is held
      // through a shared pointer to const.
      return OpContent(UnknownOpContent{prop, std::make_shared<const StoredOpValue>(to_stored_value(value))});
  }
  // Reached only if the kind matches none of the enumerators above.
  return fail<OpContent>();
}

// Splits the rows into columns, so that entry i of each column belongs to row i. The column order
// and integer types must match decode_delta_rle_columns, which reads them back by position.
void encode_delete_starts(std::span<const DeleteStartRow> rows, std::vector<std::uint8_t>& out) {
  std::vector<std::uint64_t> peers;
  std::vector<std::int32_t> counters;
  std::vector<std::int64_t> lens;
  peers.reserve(rows.size());
  counters.reserve(rows.size());
  lens.reserve(rows.size());
  for (const DeleteStartRow& r : rows) {
    peers.push_back(r.peer_index);
    counters.push_back(r.counter);
    lens.push_back(r.signed_len);
  }
  write_varint_u64(out, 3);
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(peers));
  serialize_delta_rle_column(out, std::span<const std::int32_t>(counters));
  serialize_delta_rle_column(out, std::span<const std::int64_t>(lens));
}

std::expected<std::vector<DeleteStartRow>, ColumnarError> decode_delta_rle_columns(ColumnCursor& cursor,
                                                                                   std::size_t max_rows) {
  auto fields = cursor.read_varint();
  if (!fields) return std::unexpected(ColumnarError(fields.error()));
  // A larger field count passes, but only the first three columns are read and the cursor stops
  // after them.
  if (*fields < 3) return std::unexpected(ColumnarError(WireError::kDeserializeCustom));
  // The row limit applies to each column separately as it is decoded, and the first column that
  // fails ends the read with its own error.
  auto peers = deserialize_delta_rle_column<std::uint64_t>(cursor, max_rows);
  if (!peers) return std::unexpected(ColumnarError(peers.error()));
  auto counters = deserialize_delta_rle_column<std::int32_t>(cursor, max_rows);
  if (!counters) return std::unexpected(ColumnarError(counters.error()));
  auto lens = deserialize_delta_rle_column<std::int64_t>(cursor, max_rows);
  if (!lens) return std::unexpected(ColumnarError(lens.error()));
  // The table has as many rows as its shortest column; the surplus of the others is dropped.
  const std::size_t n = std::min({peers->size(), counters->size(), lens->size()});
  std::vector<DeleteStartRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = DeleteStartRow{(*peers)[i], (*counters)[i], (*lens)[i]};
  return rows;
}

}  // namespace quib
