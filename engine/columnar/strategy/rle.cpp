/*
 * Turns columns of integers and booleans into compact bytes and back. Delta coding keeps a running
 * previous value and hands the differences to an inner Rle coder. Boolean columns store run
 * lengths only, so both sides must agree on which value comes first; the decoding methods share
 * one routine that loads the next run. Delta-of-delta coding writes variable-width bit fields, and
 * its writer and reader take prefixes, widths and biases from the same table. An encoder takes its
 * values through push before finish emits the bytes, and a decoder moves through its input once,
 * front to back.
 */
#include "engine/columnar/strategy/rle.h"

#include <algorithm>
#include <limits>

namespace quib {

// ---------------------------------------------------------------------------
// DeltaRle

void DeltaRleEncoder::push_wide(i128 v) {
  // Both operands fit in 65 bits, so the difference cannot overflow 128.
  i128 d = v - previous_;
  // previous_ starts at 0, so the first difference is the first value itself: 5, 7, 9 goes to rle_
  // as 5, 2, 2.
  previous_ = v;
  rle_.push(d);
}

std::expected<DeltaRleDecoder, WireError> DeltaRleDecoder::open_column(ColumnCursor& cursor) {
  auto bytes = read_column_bytes(cursor);
  if (!bytes) return std::unexpected(bytes.error());
  return DeltaRleDecoder(*bytes);
}

// Undoes push_wide: sum_ starts at 0, so the first difference read gives back the first value. The
// end of the inner column leaves sum_ unchanged.
ColumnResult<std::optional<i128>> DeltaRleDecoder::next_sum() {
  auto d = rle_.next();
  if (!d) return std::unexpected(std::move(d.error()));
  if (!*d) return std::optional<i128>{};
  sum_ = add_clamped(sum_, **d);
  return std::optional<i128>(sum_);
}

// ---------------------------------------------------------------------------
// BoolRle

void BoolRleEncoder::write_run() {
  // Runs longer than a reader accepts are split by an empty run of the
  // other value in between.
  while (run_ > kMaxRleRunLength) {
    // A run of 2,500,000,000 is written as 1,000,000,000, 0, 1,000,000,000, 0, 500,000,000. The
    // zeros keep the alternation in step, so the pieces decode to the same value. A run of exactly
    // the limit is not split.
    write_varint_u64(out_, kMaxRleRunLength);
    write_varint_u64(out_, 0);
    run_ -= kMaxRleRunLength;
  }
  write_varint_u64(out_, run_);
}

// Since current_ starts as false with run_ 0, a column that begins with true first writes an empty
// false run: true, true, false becomes 0, 2, 1.
void BoolRleEncoder::push(bool b) {
  if (b == current_) {
    ++run_;
    return;
  }
  write_run();
  current_ = b;
  run_ = 1;
}

std::vector<std::uint8_t> BoolRleEncoder::finish() {
  // run_ is 0 here only when nothing has been pushed, so an empty column has no bytes at all.
  if (run_ != 0) write_run();
  run_ = 0;
  current_ = false;
  return std::move(out_);
}

std::vector<std::uint8_t> BoolRleEncoder::encode_all(std::span<const bool> values) {
  BoolRleEncoder e;
  for (bool b : values) e.push(b);
  return e.finish();
}

// std::vector<bool> packs its elements and cannot be viewed as a span of bool, hence this second
// overload.
std::vector<std::uint8_t> BoolRleEncoder::encode_all(const std::vector<bool>& values) {
  BoolRleEncoder e;
  for (bool b : values) e.push(b);
  return e.finish();
}

std::expected<BoolRleDecoder, WireError> BoolRleDecoder::open_column(ColumnCursor& cursor) {
  auto bytes = read_column_bytes(cursor);
  if (!bytes) return std::unexpected(bytes.error());
  return BoolRleDecoder(*bytes);
}

// Makes sure left_ is above 0, reading lengths only when the current run is used up. A count that
// is too large also returns kOk, so callers must test `error` before the return value.
BoolRleDecoder::LengthRead BoolRleDecoder::read_length(std::optional<ColumnarError>& error) {
  while (left_ == 0) {
    auto len = cursor_.read_varint();
    if (!len) return len.error() == WireError::kBadVarint ? LengthRead::kBadVarint : LengthRead::kEnd;
    if (*len > kMaxRleRunLength) {
      error = rle_decode_error("decode Rle count is too large : " + std::to_string(*len));
      return LengthRead::kOk;
    }
    // The decoder's current_ starts as true, so this flip makes the first length a false run.
    // Flipping for empty runs too is what makes 0, 2, 1 decode as true, true, false.
    current_ = !current_;
    left_ = *len;
  }
  return LengthRead::kOk;
}

ColumnResult<std::optional<bool>> BoolRleDecoder::next() {
  std::optional<ColumnarError> error;
  LengthRead r = read_length(error);
  if (error) return std::unexpected(std::move(*error));
  if (r == LengthRead::kEnd) return std::optional<bool>{};
  if (r == LengthRead::kBadVarint) return std::unexpected(ColumnarError(WireError::kBadVarint));
  --left_;
  return std::optional<bool>(current_);
}

ColumnResult<DecodedN<bool>> BoolRleDecoder::decode_n(std::size_t n) {
  DecodedN<bool> out;
  out.values.reserve(std::min(n, kMaxColumnReserve));
  while (out.values.size() < n) {
    std::optional<ColumnarError> error;
    LengthRead r = read_length(error);
    if (error) return std::unexpected(std::move(*error));
    // A malformed length and the end of the input are treated alike here: either way fewer than n
    // values could be had.
    if (r != LengthRead::kOk) {
      return std::unexpected(
          rle_decode_error("The elements of decoder is less than n(" + std::to_string(n) + ")"));
    }
    // A run may reach past n. Only the needed part is taken and the remainder stays in left_,
    // while `rest` starts after the run length already read.
    std::uint64_t take = std::min<std::uint64_t>(left_, n - out.values.size());
    out.values.insert(out.values.end(), static_cast<std::size_t>(take), current_);
    left_ -= take;
  }
  out.rest = cursor_.rest();
  return out;
}

ColumnResult<std::vector<bool>> BoolRleDecoder::decode_all(std::size_t max_values) {
  std::vector<bool> out;
  while (true) {
    std::optional<ColumnarError> error;
    LengthRead r = read_length(error);
    if (error) return std::unexpected(std::move(*error));
    // Unlike next(), a malformed length ends the column here and the values read so far are
    // returned.
    if (r != LengthRead::kOk) return out;
    // out.size() never exceeds max_values, so the subtraction cannot wrap, and the check comes
    // before the run is expanded.
    if (left_ > max_values - out.size()) {
      return std::unexpected(
          rle_decode_error("column holds more than " + std::to_string(max_values) + " values"));
    }
    out.insert(out.end(), static_cast<std::size_t>(left_), current_);
    left_ = 0;
  }
}

// ---------------------------------------------------------------------------
// DeltaOfDelta

namespace {

// One width of bit field. Adding bias maps low..high onto 0..2^payload_bits - 1; in the first row
// -63 becomes 0 and 64 becomes 127, which fills 7 bits.
struct BitClass {
  std::int64_t low, high;  // inclusive range of the delta of delta
  std::uint64_t prefix;
  unsigned prefix_bits;
  unsigned payload_bits;
  std::int64_t bias;
};

// The order matters: each row's prefix has one more leading 1 than the row before, and the decoder
// finds the row by counting those ones. The encoder takes the first row whose range fits, which is
// the narrowest.
constexpr BitClass kClasses[] = {
    {-63, 64, 0b10, 2, 7, 63},
    {-255, 256, 0b110, 3, 9, 255},
    {-2047, 2048, 0b1110, 4, 12, 2047},
    {-1048575, 1048576, 0b11110, 5, 21, 1048575},
};

}  // namespace

// Appends the low k bits of value, highest bit first, filling each word from its top. k must be
// 1..64.
void DeltaOfDeltaEncoder::write_bits(std::uint64_t value, unsigned k) {
  // A shift by 64 would be undefined, and with k at 64 there is nothing to mask off.
  if (k < 64) value &= (std::uint64_t{1} << k) - 1;
  if (used_ == 64) {
    words_.push_back(0);
    used_ = 0;
  }
  if (used_ + k <= 64) {
    words_.back() |= value << (64 - used_ - k) ;
    used_ += k;
    return;
  }
  // The field straddles two words. With used_ 60 and k 7, free is 4 and spill is 3: the upper 4
  // bits end this word, the lower 3 start the next, and used_ becomes 3.
  unsigned free = 64 - used_;     // 1..63 here
  unsigned spill = k - free;      // 1..63
  words_.back() |= value >> spill;
  words_.push_back(value << (64 - spill));
  used_ = spill;
}

// The first value is kept aside as the head and writes no bits. For 10, 12, 15 the differences are
// 2 and 3 and their changes 2 and 1, so the payloads after prefix 10 are 65 and 64.
ColumnResult<void> DeltaOfDeltaEncoder::push(std::int64_t v) {
  if (!head_) {
    head_ = v;
    previous_ = v;
    return {};
  }
  any_delta_ = true;
  std::int64_t diff;
  if (__builtin_sub_overflow(v, previous_, &diff)) {
    return std::unexpected(rle_encode_error("delta overflow 64 bits"));
  }
  std::int64_t d;
  if (__builtin_sub_overflow(diff, previous_delta_, &d)) {
    return std::unexpected(rle_encode_error("delta of delta overflow 64 bits"));
  }
  // These move on only after both subtractions succeed, so a refused value never becomes the base
  // for the next one.
  previous_ = v;
  previous_delta_ = diff;
  if (d == 0) {
    write_bits(0, 1);
    return {};
  }
  for (const BitClass& c : kClasses) {
    if (d >= c.low && d <= c.high) {
      write_bits(c.prefix, c.prefix_bits);
      write_bits(static_cast<std::uint64_t>(d + c.bias), c.payload_bits);
      return {};
    }
  }
  // Five ones with no closing 0 mark a change outside the table's ranges; it is stored in full,
  // without a bias.
  write_bits(0b11111, 5);
  write_bits(static_cast<std::uint64_t>(d), 64);
  return {};
}

std::vector<std::uint8_t> DeltaOfDeltaEncoder::finish() {
  std::vector<std::uint8_t> out;
  out.reserve(2 + 10 + words_.size() * 8);
  if (head_) {
    out.push_back(1);
    write_zigzag_i64(out, *head_);
  } else {
    out.push_back(0);
  }
  std::uint8_t last_bits = static_cast<std::uint8_t>(used_ % 8);
  if (last_bits == 0) last_bits = any_delta_ ? 8 : 0;
  out.push_back(last_bits);
  for (std::size_t i = 0; i + 1 < words_.size(); ++i) {
    // High byte first, so that the bit order within words carries on unbroken across the bytes.
    for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(words_[i] >> (8 * b)));
  }
  // Only the bytes in use are written from the last word: used_ 19 gives 3 bytes, the last holding
  // 3 bits.
  unsigned tail = (used_ + 7) / 8;
  for (unsigned i = 0; i < tail; ++i) {
    out.push_back(static_cast<std::uint8_t>(words_.back() >> (56 - 8 * i)));
  }
  return out;
}

ColumnResult<DeltaOfDeltaDecoder> DeltaOfDeltaDecoder::create(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(ColumnarError(WireError::kUnexpectedEnd));
  DeltaOfDeltaDecoder d;
  std::uint8_t flag = bytes[0];
  if (flag > 1) return std::unexpected(ColumnarError(WireError::kBadOption));
  ColumnCursor cursor(bytes.subspan(1));
  if (flag == 1) {
    auto head = cursor.read_varint();
    if (!head) return std::unexpected(ColumnarError(head.error()));
    d.head_ = zigzag_decode64(*head);
  }
  auto last = cursor.take_bytes(1);
  if (!last) return std::unexpected(rle_decode_error("Invalid DeltaOfDelta input"));
  d.last_bits_ = (*last)[0];
  // This runs to the end of the input, so it may also include whatever follows the column.
  d.data_ = cursor.rest();
  return d;
}

std::uint64_t DeltaOfDeltaDecoder::available_bits() const {
  if (index_ >= data_.size()) return 0;
  std::uint64_t remaining = data_.size() - index_;
  std::uint64_t actual = 8 * remaining - offset_;
  // The last byte offers only its first last_bits_ bits; a stored count
  // above 8 never lets a read run past the input.
  std::uint64_t claimed = 8 * remaining + last_bits_;
  // Guards against unsigned wrap when offset_ is already past the claimed bits. With 2 bytes
  // remaining, offset_ 3 and last_bits_ 5, actual is 13 and claimed is 10, so 10 bits are offered.
  claimed = claimed >= offset_ + 8 ? claimed - offset_ - 8 : 0;
  return std::min(actual, claimed);
}

std::optional<std::uint64_t> DeltaOfDeltaDecoder::read_bits(unsigned k) {
  // Checked before anything is consumed, so a failed read leaves the position where it was.
  if (available_bits() < k) return std::nullopt;
  std::uint64_t value = 0;
  while (k > 0) {
    // Takes what the current byte still holds, up to k bits: from offset_ 5, a read of 7 takes 3
    // bits, then 4 from the next byte.
    unsigned here = std::min(k, 8 - offset_);
    std::uint8_t byte = data_[index_];
    std::uint8_t bits = static_cast<std::uint8_t>((byte >> (8 - offset_ - here)) & ((1u << here) - 1));
    value = (value << here) | bits;
    offset_ += here;
    k -= here;
    if (offset_ == 8) {
      offset_ = 0;
      ++index_;
    }
  }
  return value;
}

std::span<const std::uint8_t> DeltaOfDeltaDecoder::rest() const {
  // A partly read byte belongs to this column, because the encoder pads to a whole byte; what
  // follows starts at the next one.
  std::size_t start = index_ + (offset_ == 0 ? 0 : 1);
  start = std::min(start, data_.size());
  return data_.subspan(start);
}

ColumnResult<std::optional<std::int64_t>> DeltaOfDeltaDecoder::next_value() {
  if (head_ && !head_taken_) {
    head_taken_ = true;
    previous_ = *head_;
    return std::optional<std::int64_t>(*head_);
  }
  auto first = read_bits(1);
  // Running out of bits is a normal end only here, at the start of a value; further on it is an
  // error.
  if (!first) return std::optional<std::int64_t>{};
  std::uint64_t d = 0;
  if (*first == 1) {
    bool found = false;
    // The leading 1 is already read. Each further 1 moves to the next row and a 0 selects the
    // current one, so 110 picks the second row and four more ones leave `found` false.
    for (const BitClass& c : kClasses) {
      auto bit = read_bits(1);
      if (!bit) return std::unexpected(rle_decode_error("Invalid DeltaOfDelta input"));
      if (*bit == 0) {
        auto payload = read_bits(c.payload_bits);
        if (!payload) return std::unexpected(rle_decode_error("Invalid DeltaOfDelta input"));
        d = static_cast<std::uint64_t>(static_cast<std::int64_t>(*payload) - c.bias);
        found = true;
        break;
      }
    }
    if (!found) {
      auto payload = read_bits(64);
      if (!payload) return std::unexpected(rle_decode_error("Invalid DeltaOfDelta input"));
      d = *payload;
    }
  }
  // Wrapping 64-bit arithmetic.
  std::uint64_t delta = static_cast<std::uint64_t>(delta_) + d;
  std::uint64_t value = static_cast<std::uint64_t>(previous_) + delta;
  delta_ = static_cast<std::int64_t>(delta);
  previous_ = static_cast<std::int64_t>(value);
  return std::optional<std::int64_t>(previous_);
}

ColumnResult<DecodedN<std::int64_t>> DeltaOfDeltaDecoder::decode_n_i64(std::size_t n) {
  DecodedN<std::int64_t> out;
  // Every value after the head takes at least one bit.
  out.values.reserve(std::min<std::uint64_t>(n, available_bits() + 1));
  while (out.values.size() < n) {
    auto v = next_value();
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) {
      return std::unexpected(
          rle_decode_error("The elements of decoder is less than n (" + std::to_string(n) + ")"));
    }
    out.values.push_back(**v);
  }
  out.rest = rest();
  return out;
}

ColumnResult<DecodedN<std::uint32_t>> DeltaOfDeltaDecoder::decode_n_u32(std::size_t n) {
  DecodedN<std::uint32_t> out;
  out.values.reserve(std::min<std::uint64_t>(n, available_bits() + 1));
  while (out.values.size() < n) {
    auto v = next_value();
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) {
      return std::unexpected(
          rle_decode_error("The elements of decoder is less than n (" + std::to_string(n) + ")"));
    }
    std::int64_t x = **v;
    // Tested on the signed 64-bit value before narrowing, so a negative or too large value fails
    // the whole call instead of wrapping.
    if (x < 0 || x > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return std::unexpected(rle_decode_error(std::to_string(x) + " cannot be safely converted from i128"));
    }
    out.values.push_back(static_cast<std::uint32_t>(x));
  }
  out.rest = rest();
  return out;
}

}  // namespace quib
