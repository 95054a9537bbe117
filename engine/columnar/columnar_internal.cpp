/*
 * Turns vectors of values into length-prefixed column fields and back. A writer encodes its values
 * into a buffer of their own and then appends that buffer to the record as one byte string, so a
 * reader can step over the whole field before decoding it. The cursor-based readers first cut the
 * field out with read_column_bytes, then run a decoder on that slice alone. RecordFields sits
 * beside this path and only tallies how many fields of a record the reader has claimed.
 */
#include "engine/columnar/columnar_internal.h"

#include <algorithm>
#include <cstdio>

#include "engine/columnar/strategy/rle.h"

namespace quib {

i128 add_clamped(i128 a, i128 b) {
  i128 r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Shifting the all-ones pattern right by one clears the sign bit, which leaves 2^127 - 1; kMin
    // is then -2^127.
    constexpr i128 kMax = static_cast<i128>(~u128{0} >> 1);
    constexpr i128 kMin = -kMax - 1;
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which end was passed: kMax + 1 gives kMax, kMin + -1 gives kMin.
    return b > 0 ? kMax : kMin;
  }
  return r;
}

std::string i128_to_string(i128 v) {
  // The digit loop below emits nothing for zero.
  if (v == 0) return "0";
  bool negative = v < 0;
  // Work on the magnitude as unsigned, so the smallest value needs no care.
  u128 m = negative ? u128{0} - static_cast<u128>(v) : static_cast<u128>(v);
  std::string digits;
  // Digits come out lowest first and the sign is pushed last, so the final reverse puts both in
  // place: -120 builds "021-" and returns "-120".
  while (m > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::expected<std::span<const std::uint8_t>, WireError> read_column_bytes(ColumnCursor& cursor) {
  auto len = cursor.read_varint();
  if (!len) return std::unexpected(len.error());
  return cursor.take_bytes(*len);
}

}  // namespace quib

// ---------------------------------------------------------------------------
// Column fields

namespace quib {

namespace {

// Each column gets a fresh encoder, so no run or previous value carries over from one column to
// the next. finish() must come after the last push, and only then is the length that goes in front
// of the bytes known.
template <class Encoder, class T>
void write_encoded_column(std::vector<std::uint8_t>& out, std::span<const T> values) {
  Encoder e;
  for (const T& v : values) e.push(v);
  write_bytes(out, e.finish());
}

// Room reserved up front for a sequence that claims `count` elements: none
// when the input cannot hold them (every element takes at least one byte),
// else at most 1 MiB worth.
template <class T>
std::size_t seq_reserve(std::uint64_t count, std::size_t remaining) {
  if (count > remaining) return 0;
  // For 8-byte elements the cap is 1048576 / 8 = 131072 entries. A larger count is still read in
  // full; the vector then grows as values really arrive.
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, (std::size_t{1} << 20) / sizeof(T)));
}

}  // namespace

void report_column_error(const ColumnarError& error) {
  std::string line = "Column Deserialize Error: " + debug_string(error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// std::vector<bool> packs its elements and cannot be viewed as a span, so this column takes the
// vector itself and does not go through write_encoded_column.
void serialize_bool_rle_column(std::vector<std::uint8_t>& out, const std::vector<bool>& values) {
  write_bytes(out, BoolRleEncoder::encode_all(values));
}

void serialize_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values) {
  write_encoded_column<RleEncoder<std::uint64_t>>(out, values);
}
void serialize_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> values) {
  write_encoded_column<RleEncoder<std::uint32_t>>(out, values);
}
void serialize_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> values) {
  write_encoded_column<RleEncoder<std::uint8_t>>(out, values);
}
void serialize_delta_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> values) {
  write_encoded_column<DeltaRleEncoder>(out, values);
}
void serialize_delta_rle_column(std::vector<std::uint8_t>& out, std::span<const std::int32_t> values) {
  write_encoded_column<DeltaRleEncoder>(out, values);
}
void serialize_delta_rle_column(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values) {
  write_encoded_column<DeltaRleEncoder>(out, values);
}
void serialize_delta_rle_column(std::vector<std::uint8_t>& out, std::span<const std::int64_t> values) {
  write_encoded_column<DeltaRleEncoder>(out, values);
}

// The inner buffer is needed because the field length stands first and depends on how many bytes
// each varint takes. The values 1 and 300 give the inner bytes 02 01 AC 02, so the field is 04 02
// 01 AC 02. An empty input still writes its count, as 01 00.
void serialize_plain_column(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values) {
  std::vector<std::uint8_t> inner;
  write_varint_u64(inner, values.size());
  for (std::uint64_t v : values) write_varint_u64(inner, v);
  write_bytes(out, inner);
}

// Lengths nest here: the field's, then the count, then one before each string. A single string of
// 3 bytes makes a field of length 5: count, string length, 3 bytes.
void serialize_plain_column(std::vector<std::uint8_t>& out, std::span<const std::span<const std::uint8_t>> values) {
  std::vector<std::uint8_t> inner;
  write_varint_u64(inner, values.size());
  for (auto v : values) write_bytes(inner, v);
  write_bytes(out, inner);
}

std::expected<std::vector<std::uint64_t>, WireError> deserialize_rle_column(ColumnCursor& cursor) {
  auto bytes = read_column_bytes(cursor);
  if (!bytes) return std::unexpected(bytes.error());
  return deserialize_rle_column_bytes(*bytes, kDefaultMaxColumnValues);
}

// Values come back as 64-bit whatever the caller needs, so narrowing and range checks are left to
// the caller.
std::expected<std::vector<std::uint64_t>, WireError> deserialize_rle_column_bytes(std::span<const std::uint8_t> bytes,
                                                                                 std::size_t max_values) {
  auto values = RleDecoder<std::uint64_t>(bytes).decode_all(max_values);
  if (!values) {
    // The returned kind drops the codec's detail, so it is printed first.
    report_column_error(values.error());
    return std::unexpected(WireError::kDeserializeCustom);
  }
  // The decoder's result has a different error type, so the vector is moved into a new result
  // rather than returned as it is.
  return std::move(*values);
}

template <class T>
std::expected<std::vector<T>, WireError> deserialize_delta_rle_column(ColumnCursor& cursor) {
  return deserialize_delta_rle_column<T>(cursor, kDefaultMaxColumnValues);
}

template <class T>
std::expected<std::vector<T>, WireError> deserialize_delta_rle_column(ColumnCursor& cursor, std::size_t max_values) {
  auto bytes = read_column_bytes(cursor);
  if (!bytes) return std::unexpected(bytes.error());
  auto values = DeltaRleDecoder(*bytes).decode_all<T>(max_values);
  if (!values) {
    report_column_error(values.error());
    return std::unexpected(WireError::kDeserializeCustom);
  }
  return std::move(*values);
}

// The template bodies are visible only in this source file, so a type that is not listed here
// compiles in a caller but fails to link. A new element type needs both forms, with and without
// the limit.
template std::expected<std::vector<std::int64_t>, WireError> deserialize_delta_rle_column(ColumnCursor&);
template std::expected<std::vector<std::int64_t>, WireError> deserialize_delta_rle_column(ColumnCursor&, std::size_t);
template std::expected<std::vector<std::uint64_t>, WireError> deserialize_delta_rle_column(ColumnCursor&);
template std::expected<std::vector<std::uint64_t>, WireError> deserialize_delta_rle_column(ColumnCursor&, std::size_t);
template std::expected<std::vector<std::int32_t>, WireError> deserialize_delta_rle_column(ColumnCursor&);
template std::expected<std::vector<std::int32_t>, WireError> deserialize_delta_rle_column(ColumnCursor&, std::size_t);

std::expected<std::vector<std::uint64_t>, WireError> deserialize_plain_column_u64(std::span<const std::uint8_t> bytes) {
  ColumnCursor cursor(bytes);
  // Even a short or malformed varint counts as a failed column here, because the field was already
  // cut out whole. It is wrapped for printing, and the caller sees kDeserializeCustom instead of
  // the original kind.
  auto fail = [](WireError e) {
    report_column_error(ColumnarError(e));
    return std::unexpected(WireError::kDeserializeCustom);
  };
  auto count = cursor.read_varint();
  // Empty input fails here, since even a column without values holds its count.
  if (!count) return fail(count.error());
  std::vector<std::uint64_t> out;
  out.reserve(seq_reserve<std::uint64_t>(*count, cursor.remaining()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = cursor.read_varint();
    if (!v) return fail(v.error());
    out.push_back(*v);
  }
  return out;
}

std::expected<std::vector<std::span<const std::uint8_t>>, WireError> deserialize_plain_column_bytes(
    std::span<const std::uint8_t> bytes) {
  ColumnCursor cursor(bytes);
  auto fail = [](WireError e) {
    report_column_error(ColumnarError(e));
    return std::unexpected(WireError::kDeserializeCustom);
  };
  auto count = cursor.read_varint();
  if (!count) return fail(count.error());
  std::vector<std::span<const std::uint8_t>> out;
  // Sized as an owned byte vector would be, to keep the same bound.
  out.reserve(seq_reserve<std::vector<std::uint8_t>>(*count, cursor.remaining()));
  // Each string takes at least its one length byte, so an inflated count ends in a failed read
  // once the input runs out, not in a long loop.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = cursor.read_bytes();
    if (!v) return fail(v.error());
    out.push_back(*v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Record frames

std::expected<RecordFields, WireError> RecordFields::open(ColumnCursor& cursor) {
  // Only the count is read; it is not compared with the bytes that remain.
  auto count = cursor.read_varint();
  if (!count) return std::unexpected(count.error());
  return RecordFields(*count);
}

// Moves the tally, not the cursor: after each successful claim the caller must read that field
// itself. With a count of 2 the third claim fails, and since the test comes before the increment,
// taken_ never passes count_.
std::expected<void, WireError> RecordFields::next() {
  if (taken_ >= count_) return std::unexpected(WireError::kDeserializeCustom);
  ++taken_;
  return {};
}

}  // namespace quib
