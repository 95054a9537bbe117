// Template definitions of rle.h. Include rle.h, not this file.
#pragma once

#include <algorithm>
#include <limits>
#include <type_traits>

namespace quib {

namespace rle_detail {

inline std::string less_than_n(std::size_t n) {
  return "The elements of decoder is less than n(" + std::to_string(n) + ")";
}

inline std::string too_large(std::uint64_t count) {
  return "decode Rle count is too large : " + std::to_string(count);
}

inline std::string too_many_values(std::size_t max) {
  return "column holds more than " + std::to_string(max) + " values";
}

// Caps what is reserved up front, so that a caller asking for a huge n costs at most
// kMaxColumnReserve slots before any value has been decoded; past that the vector grows as values
// arrive.
template <class T>
std::size_t reserve_for(std::size_t n) {
  return std::min(n, kMaxColumnReserve);
}

}  // namespace rle_detail

// ---------------------------------------------------------------------------
// RleEncoder

template <class T>
void RleEncoder<T>::write_repeat(T v, std::uint64_t n) {
  // Splits the repeat into runs of at most kMaxRleRunLength, each with its own header and its own
  // copy of the value. With n == 0 nothing is written.
  while (n > 0) {
    std::uint64_t chunk = std::min(n, kMaxRleRunLength);
    // A chunk of one left over after splitting is written as a literal run.
    if (chunk == 1) {
      write_zigzag_i64(out_, -1);
    } else {
      // The header's sign tells the two forms apart: a positive count is followed by one value, a
      // negative one by that many values.
      write_zigzag_i64(out_, static_cast<std::int64_t>(chunk));
    }
    RleElement<T>::write(out_, v);
    n -= chunk;
  }
}

// Writes pending_ as literal runs and empties it. value_ is not part of it, so a caller that wants
// the held-back value in the run must push it to pending_ first, as finish does.
template <class T>
void RleEncoder<T>::write_literal() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    std::size_t chunk = std::min<std::size_t>(pending_.size() - done, kMaxRleRunLength);
    write_zigzag_i64(out_, -static_cast<std::int64_t>(chunk));
    for (std::size_t i = 0; i < chunk; ++i) RleElement<T>::write(out_, pending_[done + i]);
    done += chunk;
  }
  pending_.clear();
}

// Holds the newest value back in value_ until its successor is known, because that decides whether
// it belongs to a literal or a repeat run. Pushing 1, 2, 2 goes kLoneValue, then kLiteralRun with
// pending_ = [1], then kRun: the literal [1] is written and count_ is 2. An unfinished run reaches
// out_ only through finish.
template <class T>
void RleEncoder<T>::push(T v) {
  switch (state_) {
    case State::kEmpty:
      value_ = v;
      state_ = State::kLoneValue;
      return;
    case State::kLoneValue:
      if (v == value_) {
        count_ = 2;
        state_ = State::kRun;
      } else {
        pending_.push_back(value_);
        value_ = v;
        state_ = State::kLiteralRun;
      }
      return;
    case State::kRun:
      if (v == value_) {
        ++count_;
      } else {
        write_repeat(value_, count_);
        value_ = v;
        state_ = State::kLoneValue;
      }
      return;
    case State::kLiteralRun:
      if (v == value_) {
        // value_ has not entered pending_ yet, so the literal run ends just before the equal pair
        // and both copies go to the repeat run.
        write_literal();
        count_ = 2;
        state_ = State::kRun;
      } else {
        pending_.push_back(value_);
        value_ = v;
      }
      return;
  }
}

template <class T>
std::vector<std::uint8_t> RleEncoder<T>::finish() {
  switch (state_) {
    case State::kEmpty:
      break;
    case State::kLoneValue:
      write_zigzag_i64(out_, -1);
      RleElement<T>::write(out_, value_);
      break;
    case State::kRun:
      write_repeat(value_, count_);
      break;
    case State::kLiteralRun:
      // The held-back value is the last of the literal run and has to join it before the write.
      pending_.push_back(value_);
      write_literal();
      break;
  }
  // count_ and value_ need no reset: push sets both again before either is read.
  state_ = State::kEmpty;
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// RleDecoder

template <class T>
std::expected<RleDecoder<T>, WireError> RleDecoder<T>::open_column(ColumnCursor& cursor) {
  auto bytes = read_column_bytes(cursor);
  if (!bytes) return std::unexpected(bytes.error());
  return RleDecoder<T>(*bytes);
}

// Reads one run header and sets left_, literal_ and, for a repeat run, run_value_. To be called
// with left_ == 0. Failures of the run itself are put in `error` while kOk is returned, so callers
// must test `error` before the result.
template <class T>
typename RleDecoder<T>::HeaderRead RleDecoder<T>::read_header(std::optional<ColumnarError>& error) {
  auto raw = cursor_.read_varint();
  if (!raw) {
    // A header cut short by the end of the bytes is reported as kEnd, just like having no bytes
    // left.
    return raw.error() == WireError::kBadVarint ? HeaderRead::kBadVarint : HeaderRead::kEnd;
  }
  std::uint64_t z = *raw;
  // Refusing a count of zero ensures that left_ is at least 1 after a good header, which the
  // decrement in take_value relies on.
  if (z == 0) {
    error = rle_decode_error("Invalid count");
    return HeaderRead::kOk;
  }
  // The count is taken from the raw zigzag form, where odd numbers are the negative ones: 6 is a
  // repeat of 3, 5 a literal run of 3. For the largest z, z + 1 would wrap to 0, while this gives
  // 2^63, which is then held against the limit.
  if (z & 1) {
    // Literal run of -c values; (z + 1) / 2 without overflow.
    std::uint64_t len = (z >> 1) + 1;
    if (len > kMaxRleRunLength) {
      error = rle_decode_error(rle_detail::too_large(len));
      return HeaderRead::kOk;
    }
    left_ = len;
    literal_ = true;
    return HeaderRead::kOk;
  }
  std::uint64_t len = z >> 1;
  if (len > kMaxRleRunLength) {
    error = rle_decode_error(rle_detail::too_large(len));
    return HeaderRead::kOk;
  }
  // The value is read before any member changes, so a failed read leaves left_ at 0.
  auto value = RleElement<T>::read(cursor_);
  if (!value) {
    error = ColumnarError(value.error());
    return HeaderRead::kOk;
  }
  run_value_ = *value;
  left_ = len;
  literal_ = false;
  return HeaderRead::kOk;
}

// Requires left_ > 0. A repeat run costs no bytes here, as its value was read with the header; a
// literal value is read from the cursor, and left_ has dropped even if that read fails.
template <class T>
ColumnResult<T> RleDecoder<T>::take_value() {
  --left_;
  if (!literal_) return run_value_;
  auto value = RleElement<T>::read(cursor_);
  if (!value) return std::unexpected(ColumnarError(value.error()));
  return *value;
}

// Gives the next value, or an empty optional at the end of the column. The flag decides whether a
// malformed header is an error or also counts as the end.
template <class T>
ColumnResult<std::optional<T>> RleDecoder<T>::next_impl(bool bad_header_is_error) {
  if (left_ == 0) {
    std::optional<ColumnarError> error;
    HeaderRead h = read_header(error);
    if (error) return std::unexpected(std::move(*error));
    if (h == HeaderRead::kEnd) return std::optional<T>{};
    if (h == HeaderRead::kBadVarint) {
      if (!bad_header_is_error) return std::optional<T>{};
      return std::unexpected(ColumnarError(WireError::kBadVarint));
    }
  }
  auto v = take_value();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(*v);
}

// Decodes exactly n values or fails. A run may be used in part, with left_ keeping the remainder:
// for n = 5 over runs of 3 and 4, it takes 3, then 2, and left_ stays at 2. `rest` begins after
// the last byte read, so leftover copies of a repeat run are not in it.
template <class T>
ColumnResult<DecodedN<T>> RleDecoder<T>::decode_n(std::size_t n) {
  DecodedN<T> out;
  out.values.reserve(rle_detail::reserve_for<T>(n));
  while (out.values.size() < n) {
    if (left_ == 0) {
      std::optional<ColumnarError> error;
      HeaderRead h = read_header(error);
      if (error) return std::unexpected(std::move(*error));
      if (h != HeaderRead::kOk) return std::unexpected(rle_decode_error(rle_detail::less_than_n(n)));
    }
    if (!literal_) {
      // Copy a whole stretch of a repeat run at once.
      std::uint64_t take = std::min<std::uint64_t>(left_, n - out.values.size());
      out.values.insert(out.values.end(), static_cast<std::size_t>(take), run_value_);
      left_ -= take;
      continue;
    }
    auto v = take_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out.values.push_back(*v);
  }
  out.rest = cursor_.rest();
  return out;
}

template <class T>
ColumnResult<std::vector<T>> RleDecoder<T>::decode_all(std::size_t max_values) {
  std::vector<T> out;
  while (true) {
    if (left_ == 0) {
      std::optional<ColumnarError> error;
      HeaderRead h = read_header(error);
      if (error) return std::unexpected(std::move(*error));
      if (h != HeaderRead::kOk) return out;
      // The whole run is held against the room left before any of it is expanded: with a limit of
      // 10 and 8 values out, a run of 3 is refused. If decoding began between runs, out.size()
      // stays within the limit and the subtraction cannot wrap.
      if (left_ > max_values - out.size()) {
        return std::unexpected(rle_decode_error(rle_detail::too_many_values(max_values)));
      }
    }
    if (!literal_) {
      out.insert(out.end(), static_cast<std::size_t>(left_), run_value_);
      left_ = 0;
      continue;
    }
    auto v = take_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
}

// ---------------------------------------------------------------------------
// DeltaRleDecoder

template <class Target>
ColumnResult<std::vector<Target>> DeltaRleDecoder::decode_all(std::size_t max_values) {
  // Each decoded number is a difference, and the output is the running sum: from a sum of 0,
  // differences 5, 1, 1 give 5, 6, 7.
  std::vector<Target> out;
  while (true) {
    auto d = rle_.next_impl(/*bad_header_is_error=*/false);
    if (!d) return std::unexpected(std::move(d.error()));
    if (!*d) return out;
    // The rest of the current run is known now: refuse it before expanding.
    if (rle_.left_ >= max_values - out.size()) {
      return std::unexpected(rle_decode_error(rle_detail::too_many_values(max_values)));
    }
    sum_ = add_clamped(sum_, **d);
    // The range is tested in i128, before the cast could cut the sum down to Target.
    if (sum_ < static_cast<i128>(std::numeric_limits<Target>::min()) ||
        sum_ > static_cast<i128>(std::numeric_limits<Target>::max())) {
      return std::unexpected(rle_decode_error(i128_to_string(sum_) + " cannot be safely converted from i128"));
    }
    out.push_back(static_cast<Target>(sum_));
  }
}

}  // namespace quib
