/*
 * Writes and reads the columnar form of a rich-text snapshot. The encoder splits the span rows
 * into four columns but writes style rows whole; the decoder takes the same fields in the same
 * order from one cursor and zips the columns back into rows. Encoder and decoder share no
 * description of the layout, so a change of order in one needs the same change in the other.
 */
#include "engine/encoding/richtext_record.h"

#include <algorithm>

#include "engine/encoding/compact.h"

namespace quib {

namespace {

// Expands to two statements and may return from the enclosing function, so it cannot be the body
// of an if without braces. var stays an expected; its value is reached with * or ->.
#define QUIB_TRY_WIRE(var, expr) \
  auto var = (expr);             \
  if (!var) return std::unexpected(ColumnarError(var.error()))

// The member pointer picks the field, so one template serves both the u64 and the i32 columns.
template <class Field>
std::vector<Field> span_column(std::span<const RichtextSpanRow> rows, Field RichtextSpanRow::*member) {
  std::vector<Field> out;
  out.reserve(rows.size());
  for (const RichtextSpanRow& r : rows) out.push_back(r.*member);
  return out;
}

// Brings failures of the compact decoder into the same error type as the column and cursor
// failures.
ColumnarError compact_failure(CompactError e) { return ColumnarError(to_wire_error(e)); }

// A style row is at least three bytes (field count, key index, value tag)
// plus the info byte, so the input bounds how many rows it can hold.
constexpr std::size_t kMinStyleRowBytes = 4;
// Caps only the room set aside up front; a record with more rows still decodes, and the vector
// grows as they arrive.
constexpr std::size_t kMaxStyleRowReserve = 32768;

std::expected<RichtextStyleRow, ColumnarError> read_style_row(ColumnCursor& cursor) {
  QUIB_TRY_WIRE(fields, RecordFields::open(cursor));
  RichtextStyleRow row;
  QUIB_TRY_WIRE(f1, fields->next());
  QUIB_TRY_WIRE(key, cursor.read_varint());
  row.key_index = *key;
  QUIB_TRY_WIRE(f2, fields->next());
  auto value = deserialize_value(cursor);
  if (!value) return std::unexpected(compact_failure(value.error()));
  row.value = std::move(*value);
  QUIB_TRY_WIRE(f3, fields->next());
  QUIB_TRY_WIRE(info, cursor.read_u8());
  row.info = *info;
  return row;
}

}  // namespace

void encode_richtext_record(const RichtextRecord& record, std::vector<std::uint8_t>& out) {
  std::span<const RichtextSpanRow> spans(record.spans);
  write_varint_u64(out, 3);

  write_varint_u64(out, 4);
  // The vector from span_column is a temporary that lives until the end of the full expression, so
  // the span over it stays valid for the whole call.
  serialize_delta_rle_column(out, std::span<const std::uint64_t>(span_column(spans, &RichtextSpanRow::peer_index)));
  serialize_delta_rle_column(out, std::span<const std::int32_t>(span_column(spans, &RichtextSpanRow::counter)));
  serialize_delta_rle_column(out,
                             std::span<const std::int32_t>(span_column(spans, &RichtextSpanRow::lamport_sub_counter)));
  serialize_delta_rle_column(out, std::span<const std::int32_t>(span_column(spans, &RichtextSpanRow::len)));

  // Style rows name their keys by index, so the keys must be written in the order they have in the
  // record.
  write_varint_u64(out, record.keys.size());
  for (const InternalString& k : record.keys) serialize_interned_string(out, k);

  write_varint_u64(out, record.styles.size());
  for (const RichtextStyleRow& row : record.styles) {
    write_varint_u64(out, 3);
    write_varint_u64(out, row.key_index);
    serialize_value(out, row.value);
    out.push_back(row.info);
  }
}

std::expected<RichtextRecord, ColumnarError> decode_richtext_record(ColumnCursor& cursor) {
  RichtextRecord record;
  QUIB_TRY_WIRE(fields, RecordFields::open(cursor));

  {
    QUIB_TRY_WIRE(f, fields->next());
    QUIB_TRY_WIRE(columns, RecordFields::open(cursor));
    QUIB_TRY_WIRE(c1, columns->next());
    QUIB_TRY_WIRE(peers, deserialize_delta_rle_column<std::uint64_t>(cursor));
    QUIB_TRY_WIRE(c2, columns->next());
    QUIB_TRY_WIRE(counters, deserialize_delta_rle_column<std::int32_t>(cursor));
    QUIB_TRY_WIRE(c3, columns->next());
    QUIB_TRY_WIRE(lamports, deserialize_delta_rle_column<std::int32_t>(cursor));
    QUIB_TRY_WIRE(c4, columns->next());
    QUIB_TRY_WIRE(lens, deserialize_delta_rle_column<std::int32_t>(cursor));
    // Columns of 5, 5, 4 and 5 values give 4 rows, which also keeps the indexing below inside
    // every column.
    std::size_t n = std::min({peers->size(), counters->size(), lamports->size(), lens->size()});
    record.spans.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      record.spans[i] = RichtextSpanRow{(*peers)[i], (*counters)[i], (*lamports)[i], (*lens)[i]};
    }
  }

  {
    QUIB_TRY_WIRE(f, fields->next());
    QUIB_TRY_WIRE(count, cursor.read_varint());
    auto keys = decode_seq<InternalString>(cursor, *count, [](ColumnCursor& c) { return read_interned_string(c); });
    if (!keys) return std::unexpected(compact_failure(keys.error()));
    record.keys = std::move(*keys);
  }

  {
    QUIB_TRY_WIRE(f, fields->next());
    QUIB_TRY_WIRE(count, cursor.read_varint());
    // With 400 bytes left, a count of 1000000 reserves 100 rows, so a large count alone cannot
    // cause a large allocation.
    std::size_t room = std::min<std::uint64_t>(
        {*count, static_cast<std::uint64_t>(cursor.remaining() / kMinStyleRowBytes), kMaxStyleRowReserve});
    record.styles.reserve(room);
    // Runs to the stated count, not to room; a count beyond what the input holds ends in an error
    // from read_style_row.
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto row = read_style_row(cursor);
      if (!row) return std::unexpected(row.error());
      record.styles.push_back(std::move(*row));
    }
  }
  return record;
}

}  // namespace quib
