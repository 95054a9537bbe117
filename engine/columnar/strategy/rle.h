// The four column strategies of the columnar codec.
//
//   Rle           runs of equal neighbours become (count, value); stretches
//                 without repeats become literal runs.
//   DeltaRle      the differences between neighbours, coded with Rle.
//   BoolRle       the lengths of the alternating runs of false and true.
//   DeltaOfDelta  the change of the difference, packed into bit fields of
//                 five widths (signed 64-bit values).
//
// Encoders take values one at a time and are finished into bytes. Decoders
// borrow their input; the bytes must outlive the decoder and every `rest`
// span it returns. Several columns may follow one another without length
// prefixes: `decode_n` reads exactly the values the caller knows the column
// to hold and hands back the bytes after them.
//
// Untrusted input: a decoder never lets a stored count drive an allocation.
// `decode_n` reserves at most a fixed amount before values arrive, and
// `decode_all` refuses a column that would yield more than `max_values`
// values (checked when a run header is read, before the run is expanded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/columnar/columnar_internal.h"

namespace quib {

// No stored run (Rle, BoolRle) may be longer than this.
inline constexpr std::uint64_t kMaxRleRunLength = 1'000'000'000;

// Default bound of `decode_all`: the most values one column field may yield.
inline constexpr std::size_t kDefaultMaxColumnValues = std::size_t{1} << 24;

// Values that `decode_n` reserves room for before any has been decoded.
inline constexpr std::size_t kMaxColumnReserve = std::size_t{1} << 16;

template <class T>
using ColumnResult = std::expected<T, ColumnarError>;

// Values decoded by `decode_n`, with the input that follows them.
template <class T>
struct DecodedN {
  std::vector<T> values;
  std::span<const std::uint8_t> rest;
};

// ---------------------------------------------------------------------------
// Element forms inside an Rle column.

template <class T>
struct RleElement;

template <>
struct RleElement<std::uint64_t> {
  static void write(std::vector<std::uint8_t>& out, std::uint64_t v) { write_varint_u64(out, v); }
  static std::expected<std::uint64_t, WireError> read(ColumnCursor& c) { return c.read_varint(); }
};

template <>
struct RleElement<std::uint32_t> {
  static void write(std::vector<std::uint8_t>& out, std::uint32_t v) { write_varint_u64(out, v); }
  static std::expected<std::uint32_t, WireError> read(ColumnCursor& c) { return c.read_varint_u32(); }
};

template <>
struct RleElement<std::uint8_t> {
  static void write(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
  static std::expected<std::uint8_t, WireError> read(ColumnCursor& c) {
    return c.read_u8();
  }
};

template <>
struct RleElement<i128> {
  static void write(std::vector<std::uint8_t>& out, i128 v) { write_zigzag_i128(out, v); }
  static std::expected<i128, WireError> read(ColumnCursor& c) { return c.read_zigzag_i128(); }
};

// ---------------------------------------------------------------------------
// Rle

// Runs of more than kMaxRleRunLength equal neighbours are split into several
// repeat runs, so that everything written reads back.
template <class T>
class RleEncoder {
 public:
  void push(T v);
  // Flushes what is pending and returns the column's bytes.
  std::vector<std::uint8_t> finish();

 private:
  enum class State { kEmpty, kLoneValue, kRun, kLiteralRun };

  void write_repeat(T v, std::uint64_t n);
  void write_literal();  // writes pending_ as literal runs and clears it

  State state_ = State::kEmpty;
  T value_{};               // LoneValue(v), Run(v, n), or `last` of LiteralRun
  std::uint64_t count_ = 0;  // n of Run
  std::vector<T> pending_;   // LiteralRun
  std::vector<std::uint8_t> out_;
};

template <class T>
class RleDecoder {
 public:
  explicit RleDecoder(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}

  // Reads a column field (a LEB128 byte length, then the column) from
  // `cursor` and opens a decoder on its bytes. The field's bytes stay
  // borrowed from the cursor's input.
  static std::expected<RleDecoder, WireError> open_column(ColumnCursor& cursor);

  // The next value, or none at the end of the column. Input that ends at or
  // inside a run header ends the column; a malformed header is an error.
  ColumnResult<std::optional<T>> next() { return next_impl(/*bad_header_is_error=*/true); }
  ColumnResult<std::optional<T>> try_next() { return next(); }

  // Exactly n values and the bytes after the last one read.
  ColumnResult<DecodedN<T>> decode_n(std::size_t n);

  // Every value to the end of the column; any failure to read a run header
  // ends it. More than `max_values` values is an RleDecodeError.
  ColumnResult<std::vector<T>> decode_all(std::size_t max_values = kDefaultMaxColumnValues);

 private:
  friend class DeltaRleDecoder;
  enum class HeaderRead { kOk, kEnd, kBadVarint };
  ColumnResult<std::optional<T>> next_impl(bool bad_header_is_error);
  // Starts the next run. `error` is set for a failure that is an error in
  // every form (a bad count, a repeat value that cannot be read); the return
  // value tells a header that could not be read.
  HeaderRead read_header(std::optional<ColumnarError>& error);
  // One value of the current run; requires left_ > 0.
  ColumnResult<T> take_value();

  ColumnCursor cursor_;
  std::uint64_t left_ = 0;
  bool literal_ = false;
  T run_value_{};
};

// ---------------------------------------------------------------------------
// DeltaRle

class DeltaRleEncoder {
 public:
  // Integers of 32 or 64 bits, signed (sign-extended) or unsigned.
  template <class Int>
  void push(Int v) {
    static_assert(std::is_integral_v<Int> && sizeof(Int) <= 8);
    push_wide(static_cast<i128>(v));
  }
  std::vector<std::uint8_t> finish() { return rle_.finish(); }

 private:
  void push_wide(i128 v);

  RleEncoder<i128> rle_;
  i128 previous_ = 0;
};

class DeltaRleDecoder {
 public:
  explicit DeltaRleDecoder(std::span<const std::uint8_t> bytes) : rle_(bytes) {}
  static std::expected<DeltaRleDecoder, WireError> open_column(ColumnCursor& cursor);

  // The next difference of the inner decoder, for callers that add the
  // differences themselves (row by row).
  ColumnResult<std::optional<i128>> next_delta() { return rle_.next(); }

  // The next running sum, or none at the end of the column.
  ColumnResult<std::optional<i128>> next_sum();

  // Every value as `Target`; a sum that `Target` cannot hold is an
  // RleDecodeError. The column ends where the inner Rle column ends.
  template <class Target>
  ColumnResult<std::vector<Target>> decode_all(std::size_t max_values = kDefaultMaxColumnValues);

 private:
  RleDecoder<i128> rle_;
  i128 sum_ = 0;
};

// ---------------------------------------------------------------------------
// BoolRle

class BoolRleEncoder {
 public:
  void push(bool b);
  std::vector<std::uint8_t> finish();
  static std::vector<std::uint8_t> encode_all(std::span<const bool> values);
  static std::vector<std::uint8_t> encode_all(const std::vector<bool>& values);

 private:
  void write_run();

  std::vector<std::uint8_t> out_;
  bool current_ = false;
  std::uint64_t run_ = 0;
};

class BoolRleDecoder {
 public:
  explicit BoolRleDecoder(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}
  static std::expected<BoolRleDecoder, WireError> open_column(ColumnCursor& cursor);

  // The next value, or none when the input ends at or inside a run length.
  ColumnResult<std::optional<bool>> next();
  ColumnResult<DecodedN<bool>> decode_n(std::size_t n);
  ColumnResult<std::vector<bool>> decode_all(std::size_t max_values = kDefaultMaxColumnValues);

 private:
  enum class LengthRead { kOk, kEnd, kBadVarint };
  LengthRead read_length(std::optional<ColumnarError>& error);

  ColumnCursor cursor_;
  std::uint64_t left_ = 0;
  bool current_ = true;
};

// ---------------------------------------------------------------------------
// DeltaOfDelta

class DeltaOfDeltaEncoder {
 public:
  DeltaOfDeltaEncoder() : words_(1, 0) {}
  // Fails when the difference, or the difference of differences, does not
  // fit in 64 bits; the encoder is then as before the call.
  ColumnResult<void> push(std::int64_t v);
  std::vector<std::uint8_t> finish();

 private:
  void write_bits(std::uint64_t value, unsigned k);

  std::optional<std::int64_t> head_;
  std::vector<std::uint64_t> words_;
  unsigned used_ = 0;  // bits used in the last word, 0..64
  std::int64_t previous_ = 0;
  std::int64_t previous_delta_ = 0;
  bool any_delta_ = false;
};

class DeltaOfDeltaDecoder {
 public:
  // Opens a column at the front of `bytes`. The decoder does not know where
  // the column ends; it relies on the count that `decode_n` is given.
  static ColumnResult<DeltaOfDeltaDecoder> create(std::span<const std::uint8_t> bytes);

  ColumnResult<DecodedN<std::int64_t>> decode_n_i64(std::size_t n);
  // Every value must lie in 0..2^32-1.
  ColumnResult<DecodedN<std::uint32_t>> decode_n_u32(std::size_t n);

 private:
  DeltaOfDeltaDecoder() = default;
  std::optional<std::uint64_t> read_bits(unsigned k);
  // The next value; none when no bit is left at its start.
  ColumnResult<std::optional<std::int64_t>> next_value();
  std::span<const std::uint8_t> rest() const;
  std::uint64_t available_bits() const;

  std::optional<std::int64_t> head_;
  bool head_taken_ = false;
  std::span<const std::uint8_t> data_;
  std::size_t index_ = 0;
  unsigned offset_ = 0;     // bit offset in data_[index_], 0..7
  unsigned last_bits_ = 0;  // used bits of the last byte, as stored
  std::int64_t previous_ = 0;
  std::int64_t delta_ = 0;
};

}  // namespace quib

#include "engine/columnar/strategy/rle_inl.h"
