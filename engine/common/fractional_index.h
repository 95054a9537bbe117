// FractionalIndex: the position key that orders the children of a tree node.
//
// A key is an immutable byte string, shared by reference counting; keys
// compare byte by byte (unsigned), a proper prefix ordering first. To place a
// node between two siblings a new key is made that sorts strictly between the
// neighbours' keys, without touching any other key. Keys made here end in the
// terminator byte 0x80; jittered keys have the terminator followed by random
// bytes. Keys read from encoded data (`from_vec`) may have any bytes.
//
// Keys are immutable and may be shared between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/common/debug.h"

namespace quib {

class FractionalIndex {
 public:
  static constexpr std::uint8_t kTerminator = 128;

  // The default key: the one byte 0x80, made once per process and shared.
  FractionalIndex();

  // The key that sorts between the optional bounds:
  //   neither bound: the default key;
  //   upper only: a key before it; lower only: a key after it;
  //   both: a key strictly between them, or none when the rules find none
  //   (equal keys, keys out of order, or keys from outside data with no
  //   room between them).
  static std::optional<FractionalIndex> make(const FractionalIndex* lower, const FractionalIndex* upper);

  // As `make`, finished by `push_jitter` with `jitter` random bytes; with
  // neither bound the key is the terminator and the jitter alone.
  template <class Rng>
  static std::optional<FractionalIndex> new_jittered(const FractionalIndex* lower, const FractionalIndex* upper,
                                                     Rng& rng, std::uint8_t jitter);

  // Appends the terminator and `jitter` bytes, each the low 8 bits of the
  // generator's next output, and makes the key.
  template <class Rng>
  static FractionalIndex push_jitter(std::vector<std::uint8_t> bytes, Rng& rng, std::uint8_t jitter);

  // `n` keys in ascending order, strictly between the bounds: empty for
  // n = 0; none when both bounds are given and lower is not below upper, or
  // when the bounds leave no room for a middle key.
  static std::optional<std::vector<FractionalIndex>> generate_n_evenly(const FractionalIndex* lower,
                                                                       const FractionalIndex* upper, std::size_t n);
  template <class Rng>
  static std::optional<std::vector<FractionalIndex>> generate_n_evenly_jittered(const FractionalIndex* lower,
                                                                                const FractionalIndex* upper,
                                                                                std::size_t n, Rng& rng,
                                                                                std::uint8_t jitter);

  // The key with exactly these bytes (no terminator added).
  static FractionalIndex from_vec(std::vector<std::uint8_t> bytes);
  // The key with these bytes followed by the terminator.
  static FractionalIndex from_unterminated(std::vector<std::uint8_t> bytes);

  // The generation rules on bare bytes, without the terminator. Each gives
  // none when the key has no byte that ends its scan (possible only for
  // keys read from outside data).
  static std::optional<std::vector<std::uint8_t>> new_before(std::span<const std::uint8_t> key,
                                                             std::size_t reserve = 0);
  static std::optional<std::vector<std::uint8_t>> new_after(std::span<const std::uint8_t> key,
                                                            std::size_t reserve = 0);
  static std::optional<std::vector<std::uint8_t>> new_between(std::span<const std::uint8_t> lower,
                                                              std::span<const std::uint8_t> upper,
                                                              std::size_t reserve = 0);

  std::span<const std::uint8_t> bytes() const { return *bytes_; }
  // Whether two keys share one byte vector (not merely equal bytes).
  bool same_storage(const FractionalIndex& other) const { return bytes_ == other.bytes_; }

  friend bool operator==(const FractionalIndex& a, const FractionalIndex& b) {
    return a.bytes_ == b.bytes_ || *a.bytes_ == *b.bytes_;
  }
  friend std::strong_ordering operator<=>(const FractionalIndex& a, const FractionalIndex& b) {
    return *a.bytes_ <=> *b.bytes_;
  }

  // Upper-case hexadecimal bytes: "7F80".
  std::string to_hex() const;
  // Diagnostic form: FractionalIndex([127, 128]).
  std::string debug_string() const;

 private:
  explicit FractionalIndex(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}

  template <class Rng>
  static bool fill_evenly(const FractionalIndex* lo, const FractionalIndex* hi, std::size_t n, Rng* rng,
                          std::uint8_t jitter, std::vector<FractionalIndex>& out);

  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

template <class Rng>
FractionalIndex FractionalIndex::push_jitter(std::vector<std::uint8_t> bytes, Rng& rng, std::uint8_t jitter) {
  bytes.reserve(bytes.size() + 1 + jitter);
  bytes.push_back(kTerminator);
  for (std::uint8_t i = 0; i < jitter; ++i) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(rng())));
  return from_vec(std::move(bytes));
}

template <class Rng>
std::optional<FractionalIndex> FractionalIndex::new_jittered(const FractionalIndex* lower,
                                                             const FractionalIndex* upper, Rng& rng,
                                                             std::uint8_t jitter) {
  std::size_t extra = std::size_t{1} + jitter;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (lower && upper) {
    bytes = new_between(lower->bytes(), upper->bytes(), extra);
  } else if (lower) {
    bytes = new_after(lower->bytes(), extra);
  } else if (upper) {
    bytes = new_before(upper->bytes(), extra);
  } else {
    bytes.emplace();
  }
  if (!bytes) return std::nullopt;
  return push_jitter(std::move(*bytes), rng, jitter);
}

// Rng is nullptr for the plain keys.
template <class Rng>
bool FractionalIndex::fill_evenly(const FractionalIndex* lo, const FractionalIndex* hi, std::size_t n, Rng* rng,
                                  std::uint8_t jitter, std::vector<FractionalIndex>& out) {
  if (n == 0) return true;
  std::optional<FractionalIndex> mid;
  if constexpr (std::is_same_v<Rng, void>) {
    mid = make(lo, hi);
  } else {
    mid = new_jittered(lo, hi, *rng, jitter);
  }
  // Keys from outside data can leave no room between in-order bounds.
  if (!mid) return false;
  if (n == 1) {
    out.push_back(std::move(*mid));
    return true;
  }
  std::size_t left = n / 2;
  if (!fill_evenly(lo, &*mid, left, rng, jitter, out)) return false;
  out.push_back(*mid);
  return fill_evenly(&*mid, hi, n - left - 1, rng, jitter, out);
}

template <class Rng>
std::optional<std::vector<FractionalIndex>> FractionalIndex::generate_n_evenly_jittered(
    const FractionalIndex* lower, const FractionalIndex* upper, std::size_t n, Rng& rng, std::uint8_t jitter) {
  std::vector<FractionalIndex> out;
  if (n == 0) return out;
  if (lower && upper && !(*lower < *upper)) return std::nullopt;
  out.reserve(n);
  if (!fill_evenly(lower, upper, n, &rng, jitter, out)) return std::nullopt;
  return out;
}

inline void debug_fmt(DebugOut& out, const FractionalIndex& v) { out.write(v.debug_string()); }

}  // namespace quib

// Display: the hexadecimal text, with the formatter's width and fill.
template <>
struct fmt::formatter<quib::FractionalIndex> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quib::FractionalIndex& key, FormatContext& ctx) const {
    std::string hex = key.to_hex();
    return fmt::formatter<std::string_view>::format(hex, ctx);
  }
};
