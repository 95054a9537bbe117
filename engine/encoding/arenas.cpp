/*
 * Converts container rows and position rows to and from their compact byte form. A container row
 * is read field by field against its declared field count, and its indexes stay unchecked until
 * to_container_id resolves them against the peer and key lists. Position rows are split into a
 * prefix-length column and a suffix column on writing and zipped back into rows on reading, so
 * both directions must keep the same column order. Read failures come back as error values, and
 * the cursor stays wherever the failing step left it.
 */
#include "engine/encoding/arenas.h"

#include <algorithm>

#include "engine/columnar/strategy/rle.h"

namespace quib {

void EncodedContainer::write(std::vector<std::uint8_t>& out) const {
  write_varint_u64(out, 4);
  // The order of these four fields is the format: read() takes them by position, with no tags to
  // tell them apart.
  out.push_back(is_root ? 1 : 0);
  out.push_back(kind);
  write_varint_u64(out, peer_idx);
  write_zigzag_i32(out, key_idx_or_counter);
}

std::expected<EncodedContainer, CompactError> EncodedContainer::read(ColumnCursor& cursor) {
  auto fields = cursor.read_varint();
  if (!fields) return std::unexpected(to_compact_error(fields.error()));
  // Checked ahead of each field with the number already consumed. With a declared count of 2,
  // need(0) and need(1) pass, then need(2) fails after is_root and kind have been taken from the
  // cursor.
  auto need = [&](std::uint64_t already_read) -> bool { return *fields > already_read; };

  EncodedContainer e;
  if (!need(0)) return std::unexpected(CompactError::kDecodeCustom);
  auto root = cursor.read_u8();
  if (!root) return std::unexpected(to_compact_error(root.error()));
  if (*root > 1) return std::unexpected(CompactError::kBadBool);
  e.is_root = *root == 1;

  if (!need(1)) return std::unexpected(CompactError::kDecodeCustom);
  auto kind = cursor.read_u8();
  if (!kind) return std::unexpected(to_compact_error(kind.error()));
  e.kind = *kind;

  if (!need(2)) return std::unexpected(CompactError::kDecodeCustom);
  auto peer = cursor.read_varint();
  if (!peer) return std::unexpected(to_compact_error(peer.error()));
  e.peer_idx = *peer;

  if (!need(3)) return std::unexpected(CompactError::kDecodeCustom);
  auto key = cursor.read_zigzag_i32();
  if (!key) return std::unexpected(to_compact_error(key.error()));
  e.key_idx_or_counter = *key;
  return e;
}

QuibResult<ContainerID> EncodedContainer::to_container_id(std::span<const PeerID> peers,
                                                          std::span<const InternalString> keys) const {
  // The kind is a whole byte here: any code but the known five is an unknown kind that keeps it.
  const ContainerType type = ContainerType::from_u8(kind);
  if (is_root) {
    // The sign is tested first so that the cast to unsigned keeps the value. With 3 keys, indexes
    // 0 to 2 pass.
    if (key_idx_or_counter < 0 || static_cast<std::uint64_t>(key_idx_or_counter) >= keys.size()) {
      return std::unexpected(QuibError::DecodeDataCorruptionError{});
    }
    return ContainerID(ContainerID::Root{keys[static_cast<std::size_t>(key_idx_or_counter)], type});
  }
  // Only normal ids look at peer_idx; a root row's value is ignored, even when out of range.
  if (peer_idx >= peers.size()) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  return ContainerID(ContainerID::Normal{peers[static_cast<std::size_t>(peer_idx)], key_idx_or_counter, type});
}

void encode_position_columns(std::span<const PositionRow> rows, std::vector<std::uint8_t>& out) {
  std::vector<std::uint64_t> prefix;
  std::vector<std::span<const std::uint8_t>> suffix;
  prefix.reserve(rows.size());
  suffix.reserve(rows.size());
  for (const PositionRow& r : rows) {
    prefix.push_back(r.shared_prefix_len);
    // Copies the span, not the bytes, so the rows' suffix storage must stay alive until the column
    // is serialized below.
    suffix.push_back(r.suffix);
  }
  write_varint_u64(out, 2);
  serialize_rle_column(out, std::span<const std::uint64_t>(prefix));
  serialize_plain_column(out, std::span<const std::span<const std::uint8_t>>(suffix));
}

std::vector<std::uint8_t> position_arena_to_columnar_bytes(std::span<const PositionRow> rows) {
  std::vector<std::uint8_t> out;
  write_varint_u64(out, 1);
  encode_position_columns(rows, out);
  return out;
}

std::expected<std::vector<PositionRow>, ColumnarError> decode_position_columns(ColumnCursor& cursor,
                                                                       std::vector<std::size_t>* lengths) {
  auto columns = RecordFields::open(cursor);
  if (!columns) return std::unexpected(ColumnarError(columns.error()));
  if (auto f = columns->next(); !f) return std::unexpected(ColumnarError(f.error()));
  auto prefix_bytes = read_column_bytes(cursor);
  if (!prefix_bytes) return std::unexpected(ColumnarError(prefix_bytes.error()));
  if (auto f = columns->next(); !f) return std::unexpected(ColumnarError(f.error()));
  auto suffix_bytes = read_column_bytes(cursor);
  if (!suffix_bytes) return std::unexpected(ColumnarError(suffix_bytes.error()));
  // Suffixes are decoded before prefixes because their count is the limit for the loop below.
  auto suffix = deserialize_plain_column_bytes(*suffix_bytes);
  if (!suffix) return std::unexpected(ColumnarError(suffix.error()));
  // The rows follow the shorter column. The suffixes, which take at least a byte each, bound how many
  // prefix lengths are read: a longer prefix column is not expanded past them.
  std::vector<std::uint64_t> prefix;
  prefix.reserve(suffix->size());
  RleDecoder<std::uint64_t> prefix_decoder(*prefix_bytes);
  // With 3 suffixes and a run claiming a million equal prefix lengths, the loop stops after 3
  // values.
  while (prefix.size() < suffix->size()) {
    auto v = prefix_decoder.try_next();
    if (!v) {
      report_column_error(v.error());
      return std::unexpected(ColumnarError(WireError::kDeserializeCustom));
    }
    // An empty result without an error is the end of the column, so a short prefix column just
    // yields fewer rows.
    if (!*v) break;
    prefix.push_back(**v);
  }

  // Reached only once both columns have decoded, so a failure appends nothing. Two prefixes and
  // three suffixes append 2, then 3, and give two rows.
  if (lengths) {
    lengths->push_back(prefix.size());
    lengths->push_back(suffix->size());
  }
  // The loop above keeps this at or below suffix->size(), which makes both index reads below in
  // range.
  const std::size_t n = prefix.size();
  std::vector<PositionRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = PositionRow{prefix[i], (*suffix)[i]};
  return rows;
}

std::expected<std::vector<PositionRow>, ColumnarError> decode_single_column_record(ColumnCursor& cursor,
                                                                           std::vector<std::size_t>* lengths) {
  auto fields = RecordFields::open(cursor);
  if (!fields) return std::unexpected(ColumnarError(fields.error()));
  if (auto f = fields->next(); !f) return std::unexpected(ColumnarError(f.error()));
  return decode_position_columns(cursor, lengths);
}

}  // namespace quib
