/*
 * Stores rows as parallel columns and rebuilds the rows from them, for a three-column id table and
 * for a tree record made of two column groups and two byte strings. Encoders write a count and
 * then the columns in a fixed order with no names or tags, so each decoder must read the same
 * order with the same codecs, and the two sides have to change together. Decoders claim each field
 * from a RecordFields before reading it. They build only as many rows as the shortest column
 * allows and can hand the raw column lengths to the caller.
 */
#include "engine/columnar/records.h"

#include <algorithm>

namespace quib {

namespace {

// Declares var in the current scope and leaves the function on failure, wrapping the WireError in
// a ColumnarError. It expands to two statements, so it cannot be the body of an unbraced if, and
// each var needs its own name within a scope. var stays a result object, hence the * and -> at its
// uses.
#define QUIB_TRY_WIRE(var, expr)                                                   \
  auto var = (expr);                                                               \
  if (!var) return std::unexpected(ColumnarError(var.error()))

// Copies one member out of each row, because the column writers need the values side by side in
// memory.
template <class Row, class Field>
std::vector<Field> column_of(std::span<const Row> rows, Field Row::*member) {
  std::vector<Field> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.*member);
  return out;
}

// sizes must not be empty, as std::min has no result for an empty list. Lengths are appended,
// never cleared: columns of 4, 3 and 4 values return 3 and add 4, 3, 4, which lets a caller notice
// the dropped values.
std::size_t shortest(std::initializer_list<std::size_t> sizes, std::vector<std::size_t>* lengths) {
  if (lengths) lengths->insert(lengths->end(), sizes.begin(), sizes.end());
  return std::min(sizes);
}

}  // namespace

// ---------------------------------------------------------------------------
// ListIdsRecord

void encode_list_state_columns(std::span<const ListIdRow> rows, std::vector<std::uint8_t>& out) {
  // This count must equal the number of columns written below, because the decoder claims one for
  // each column it reads.
  write_varint_u64(out, 3);
  // The span points into a temporary vector that lives until the end of this statement, so the
  // call has to finish with it here; keeping the span in a variable would leave it dangling.
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(column_of(rows, &ListIdRow::peer_index)));
  serialize_delta_rle_column(out, std::span<const std::int32_t>(column_of(rows, &ListIdRow::counter)));
  serialize_delta_rle_column(out, std::span<const std::int32_t>(column_of(rows, &ListIdRow::lamport_offset)));
}

// max_rows limits each column by itself, and a column over it fails the whole decode instead of
// being cut.
std::expected<std::vector<ListIdRow>, ColumnarError> decode_list_state_columns(ColumnCursor& cursor,
                                                                               std::size_t max_rows,
                                                                               std::vector<std::size_t>* lengths) {
  QUIB_TRY_WIRE(columns, RecordFields::open(cursor));
  // f1 and its like carry no value; they exist so that a record with too few columns stops before
  // the next column is read.
  QUIB_TRY_WIRE(f1, columns->next());
  QUIB_TRY_WIRE(peers, deserialize_delta_rle_column<std::uint64_t>(cursor, max_rows));
  QUIB_TRY_WIRE(f2, columns->next());
  QUIB_TRY_WIRE(counters, deserialize_delta_rle_column<std::int32_t>(cursor, max_rows));
  QUIB_TRY_WIRE(f3, columns->next());
  QUIB_TRY_WIRE(offsets, deserialize_delta_rle_column<std::int32_t>(cursor, max_rows));
  std::size_t n = shortest({peers->size(), counters->size(), offsets->size()}, lengths);
  std::vector<ListIdRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = ListIdRow{(*peers)[i], (*counters)[i], (*offsets)[i]};
  return rows;
}

// Wraps the column group as the only field of a record, so the bytes start with 01 for the record
// and 03 for the group.
std::vector<std::uint8_t> list_ids_to_columnar_bytes(std::span<const ListIdRow> rows) {
  std::vector<std::uint8_t> out;
  write_varint_u64(out, 1);
  encode_list_state_columns(rows, out);
  return out;
}

std::expected<std::vector<ListIdRow>, ColumnarError> decode_list_ids_record(ColumnCursor& cursor, std::size_t max_rows,
                                                                      std::vector<std::size_t>* lengths) {
  QUIB_TRY_WIRE(fields, RecordFields::open(cursor));
  QUIB_TRY_WIRE(f1, fields->next());
  return decode_list_state_columns(cursor, max_rows, lengths);
}

// ---------------------------------------------------------------------------
// TreeStateRecord

void encode_tree_state_columns(const TreeStateRecord& record, std::vector<std::uint8_t>& out) {
  std::span<const TreeNodeIdRow> ids(record.id_rows);
  std::span<const TreeNodeRow> nodes(record.node_rows);
  write_varint_u64(out, 4);

  // A group has a column count but no byte length, so a reader reaches the next field only by
  // taking all of the group's columns.
  write_varint_u64(out, 2);
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(column_of(ids, &TreeNodeIdRow::peer_index)));
  serialize_delta_rle_column(out, std::span<const std::int32_t>(column_of(ids, &TreeNodeIdRow::counter)));

  write_varint_u64(out, 5);
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(column_of(nodes, &TreeNodeRow::parent)));
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(column_of(nodes, &TreeNodeRow::move_peer_index)));
  serialize_delta_rle_column(out, std::span<const std::int32_t>(column_of(nodes, &TreeNodeRow::move_counter)));
  serialize_delta_rle_column(out,
                             std::span<const std::int32_t>(column_of(nodes, &TreeNodeRow::move_lamport_offset)));
  serialize_plain_column(out, std::span<const std::uint64_t>(column_of(nodes, &TreeNodeRow::position_index)));

  write_bytes(out, record.positions);
  // An empty byte string still writes its zero length. The decoder claims and reads four fields,
  // so leaving this one out would make it fail.
  write_bytes(out, std::span<const std::uint8_t>());
}

// When it succeeds, lengths gains seven entries: two for the id columns, then five for the node
// columns. If a later field fails, the entries added before it stay in lengths although no record
// is returned.
std::expected<TreeStateRecord, ColumnarError> decode_tree_state_columns(ColumnCursor& cursor, std::size_t max_rows,
                                                                        std::vector<std::size_t>* lengths) {
  TreeStateRecord record;
  QUIB_TRY_WIRE(fields, RecordFields::open(cursor));

  {
    QUIB_TRY_WIRE(f, fields->next());
    QUIB_TRY_WIRE(columns, RecordFields::open(cursor));
    QUIB_TRY_WIRE(c1, columns->next());
    QUIB_TRY_WIRE(peers, deserialize_delta_rle_column<std::uint64_t>(cursor, max_rows));
    QUIB_TRY_WIRE(c2, columns->next());
    QUIB_TRY_WIRE(counters, deserialize_delta_rle_column<std::int32_t>(cursor, max_rows));
    // Ids and nodes are cut to their own shortest column, so id_rows and node_rows can differ in
    // size; code that pairs them by index has to compare the sizes first.
    std::size_t n = shortest({peers->size(), counters->size()}, lengths);
    record.id_rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) record.id_rows[i] = TreeNodeIdRow{(*peers)[i], (*counters)[i]};
  }

  {
    QUIB_TRY_WIRE(f, fields->next());
    QUIB_TRY_WIRE(columns, RecordFields::open(cursor));
    QUIB_TRY_WIRE(c1, columns->next());
    QUIB_TRY_WIRE(parents, deserialize_delta_rle_column<std::uint64_t>(cursor, max_rows));
    QUIB_TRY_WIRE(c2, columns->next());
    QUIB_TRY_WIRE(move_peers, deserialize_delta_rle_column<std::uint64_t>(cursor, max_rows));
    QUIB_TRY_WIRE(c3, columns->next());
    QUIB_TRY_WIRE(move_counters, deserialize_delta_rle_column<std::int32_t>(cursor, max_rows));
    QUIB_TRY_WIRE(c4, columns->next());
    QUIB_TRY_WIRE(move_offsets, deserialize_delta_rle_column<std::int32_t>(cursor, max_rows));
    QUIB_TRY_WIRE(c5, columns->next());
    // The plain decoder takes bytes, not a cursor, so the field is cut out first. This column is
    // not held to max_rows, but the row count still is, since the other four columns are and the
    // shortest one decides.
    QUIB_TRY_WIRE(position_bytes, read_column_bytes(cursor));
    QUIB_TRY_WIRE(positions, deserialize_plain_column_u64(*position_bytes));
    std::size_t n = shortest({parents->size(), move_peers->size(), move_counters->size(), move_offsets->size(),
                              positions->size()},
                             lengths);
    record.node_rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      record.node_rows[i] = TreeNodeRow{(*parents)[i], (*move_peers)[i], (*move_counters)[i], (*move_offsets)[i],
                                        (*positions)[i]};
    }
  }

  {
    QUIB_TRY_WIRE(f, fields->next());
    QUIB_TRY_WIRE(bytes, cursor.read_bytes());
    record.positions = *bytes;
  }
  {
    // The last field is required even when it is empty: a record that announces three fields fails
    // here.
    QUIB_TRY_WIRE(f, fields->next());
    QUIB_TRY_WIRE(bytes, cursor.read_bytes());
    record.spare = *bytes;
  }
  return record;
}

}  // namespace quib
