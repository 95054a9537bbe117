// The byte layer under the column codecs: integer writers, the 128-bit
// zigzag form of DeltaRle differences, and columns as length-prefixed
// record fields.
//
// Reading goes through the engine's ColumnCursor; every failure of a column
// codec is a ColumnarError.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/common/error.h"

namespace quib {

inline ColumnarError rle_decode_error(std::string text) {
  return ColumnarError(ColumnarError::RleDecodeError{std::move(text)});
}
inline ColumnarError rle_encode_error(std::string text) {
  return ColumnarError(ColumnarError::RleEncodeError{std::move(text)});
}

// ---------------------------------------------------------------------------
// 128-bit helpers.

// a + b, clamped to the 128-bit range on overflow.
i128 add_clamped(i128 a, i128 b);
std::string i128_to_string(i128 v);

// ---------------------------------------------------------------------------
// Columns as record fields.
//
// A column field is one byte string of the record (LEB128 length, then the
// column's bytes in its strategy's format); it carries no count, its values
// end where its bytes end. Readers fail with the serializer's kinds:
// kUnexpectedEnd or kBadVarint when the field itself is short or malformed
// (nothing is printed), kDeserializeCustom when the column inside fails to
// decode; that failure also writes one line "Column Deserialize Error: "
// and the codec error's diagnostic form to standard error.
//
// Decoded columns borrow nothing; the byte strings of a plain byte-string
// column are borrowed from the cursor's input.

// The bytes of one column field, borrowed from the cursor's input.
std::expected<std::span<const std::uint8_t>, WireError> read_column_bytes(ColumnCursor& cursor);

void serialize_bool_rle_column(std::vector<std::uint8_t>& out, const std::vector<bool>& values);
void serialize_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values);
void serialize_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> values);
void serialize_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> values);
void serialize_delta_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> values);
void serialize_delta_rle_column(std::vector<std::uint8_t>& out, std::span<const std::int32_t> values);
void serialize_delta_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values);
void serialize_delta_rle_column(std::vector<std::uint8_t>& out, std::span<const std::int64_t> values);

// A plain column: the compact sequence of the values (count, then each
// value), framed as a column field.
void serialize_plain_column(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values);
void serialize_plain_column(std::vector<std::uint8_t>& out, std::span<const std::span<const std::uint8_t>> values);

// A column that would yield more than `max_values` values (by default the
// decoders' kDefaultMaxColumnValues) fails before it is built.
std::expected<std::vector<std::uint64_t>, WireError> deserialize_rle_column(ColumnCursor& cursor);
std::expected<std::vector<std::uint64_t>, WireError> deserialize_rle_column_bytes(std::span<const std::uint8_t> bytes,
                                                                                 std::size_t max_values);
// T is std::int64_t, std::uint64_t or std::int32_t.
template <class T>
std::expected<std::vector<T>, WireError> deserialize_delta_rle_column(ColumnCursor& cursor);
template <class T>
std::expected<std::vector<T>, WireError> deserialize_delta_rle_column(ColumnCursor& cursor, std::size_t max_values);

// Decode the bytes of a plain column field (already taken from the cursor).
std::expected<std::vector<std::uint64_t>, WireError> deserialize_plain_column_u64(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::span<const std::uint8_t>>, WireError> deserialize_plain_column_bytes(
    std::span<const std::uint8_t> bytes);

// Writes the "Column Deserialize Error: " line for a failed column.
void report_column_error(const ColumnarError& error);

// ---------------------------------------------------------------------------
// Record frames.

// Counts the fields of a columnar record (or the columns of a column group)
// as a reader takes them: a reader that needs more fields than the record
// holds fails with kDeserializeCustom; fields beyond those it knows are left
// unread.
class RecordFields {
 public:
  // Reads the field count.
  static std::expected<RecordFields, WireError> open(ColumnCursor& cursor);
  // Claims the next field.
  std::expected<void, WireError> next();
  std::uint64_t count() const { return count_; }

 private:
  explicit RecordFields(std::uint64_t count) : count_(count) {}
  std::uint64_t count_;
  std::uint64_t taken_ = 0;
};

}  // namespace quib
