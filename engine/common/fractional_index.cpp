/*
 * Builds byte-string keys that fall before, after or between existing keys, so an item can be
 * placed without renumbering its neighbours. The new_* helpers return bytes without the closing
 * kTerminator, which make adds through from_unterminated. The finished bytes sit behind a shared
 * pointer to const. When no key fits, the result is nullopt.
 */
#include "engine/common/fractional_index.h"

#include <utility>

namespace quib {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reserves before assigning, so up to `more` further bytes can be appended without a reallocation.
Bytes with_room(std::span<const std::uint8_t> prefix, std::size_t more) {
  Bytes out;
  out.reserve(prefix.size() + more);
  out.assign(prefix.begin(), prefix.end());
  return out;
}

void append(Bytes& out, const Bytes& tail) { out.insert(out.end(), tail.begin(), tail.end()); }

// Every default-constructed index shares this one allocation, which is built on first use.
const std::shared_ptr<const Bytes>& default_bytes() {
  static const std::shared_ptr<const Bytes> bytes = std::make_shared<const Bytes>(Bytes{FractionalIndex::kTerminator});
  return bytes;
}

}  // namespace

FractionalIndex::FractionalIndex() : bytes_(default_bytes()) {}

FractionalIndex FractionalIndex::from_vec(std::vector<std::uint8_t> bytes) {
  return FractionalIndex(std::make_shared<const Bytes>(std::move(bytes)));
}

FractionalIndex FractionalIndex::from_unterminated(std::vector<std::uint8_t> bytes) {
  bytes.push_back(kTerminator);
  return from_vec(std::move(bytes));
}

// Leading zeros are skipped because they can't be lowered; an empty or all-zero key gives nullopt.
std::optional<Bytes> FractionalIndex::new_before(std::span<const std::uint8_t> key, std::size_t reserve) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::uint8_t b = key[i];
    if (b == 0) continue;
    // Cutting here suffices, as the terminator that follows sorts below b: {0, 200} gives {0}. A
    // smaller b is lowered instead: {0, 5, 9} gives {0, 4}.
    if (b > 128) return with_room(key.first(i), reserve);
    Bytes out = with_room(key.first(i + 1), reserve);
    out.back() = static_cast<std::uint8_t>(b - 1);
    return out;
  }
  return std::nullopt;
}

// Mirror of new_before: {255, 200, 3} gives {255, 201}, {100} gives an empty prefix, and a key of
// only 255s gives nullopt.
std::optional<Bytes> FractionalIndex::new_after(std::span<const std::uint8_t> key, std::size_t reserve) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::uint8_t b = key[i];
    if (b == 255) continue;
    if (b < 128) return with_room(key.first(i), reserve);
    Bytes out = with_room(key.first(i + 1), reserve);
    out.back() = static_cast<std::uint8_t>(b + 1);
    return out;
  }
  return std::nullopt;
}

std::optional<Bytes> FractionalIndex::new_between(std::span<const std::uint8_t> lower,
                                                  std::span<const std::uint8_t> upper, std::size_t reserve) {
  std::size_t m = std::min(lower.size(), upper.size());
  if (m == 0) return std::nullopt;
  // Stops short of the last shared position, where the shorter key has its terminator; the length
  // cases below deal with that byte.
  for (std::size_t i = 0; i + 1 < m; ++i) {
    unsigned a = lower[i];
    unsigned b = upper[i];
    if (a + 1 < b) {
      Bytes out = with_room(lower.first(i), 1 + reserve);
      // Bytes 10 and 13 give 11, strictly between them, so the rest of both keys no longer
      // matters.
      out.push_back(static_cast<std::uint8_t>(a + (b - a) / 2));
      return out;
    }
    if (a + 1 == b) {
      // No byte fits between neighbours, so lower's byte is kept, which already sorts below upper,
      // and the remainder only has to exceed lower's.
      auto tail = new_after(lower.subspan(i + 1), reserve);
      if (!tail) return std::nullopt;
      Bytes out = with_room(lower.first(i + 1), tail->size() + reserve);
      append(out, *tail);
      return out;
    }
    if (a > b) return std::nullopt;
  }
  if (lower.size() == upper.size()) return std::nullopt;
  if (lower.size() > upper.size()) {
    // The shorter upper ends at this position, so lower's byte must be smaller. For {127, 128} and
    // {128} the result is {127, 129} before termination.
    if (lower[m - 1] >= 128) return std::nullopt;
    auto tail = new_after(lower.subspan(m), reserve);
    if (!tail) return std::nullopt;
    Bytes out = with_room(lower.first(m), tail->size() + reserve);
    append(out, *tail);
    return out;
  }
  if (upper[m - 1] < 128) return std::nullopt;
  auto tail = new_before(upper.subspan(m), reserve);
  if (!tail) return std::nullopt;
  Bytes out = with_room(upper.first(m), tail->size() + reserve);
  append(out, *tail);
  return out;
}

// A null bound means that side is open; the 1 passed on leaves room for the terminator.
std::optional<FractionalIndex> FractionalIndex::make(const FractionalIndex* lower, const FractionalIndex* upper) {
  std::optional<Bytes> bytes;
  if (lower && upper) {
    bytes = new_between(lower->bytes(), upper->bytes(), 1);
  } else if (lower) {
    bytes = new_after(lower->bytes(), 1);
  } else if (upper) {
    bytes = new_before(upper->bytes(), 1);
  } else {
    return FractionalIndex();
  }
  if (!bytes) return std::nullopt;
  return from_unterminated(std::move(*bytes));
}

std::optional<std::vector<FractionalIndex>> FractionalIndex::generate_n_evenly(const FractionalIndex* lower,
                                                                               const FractionalIndex* upper,
                                                                               std::size_t n) {
  std::vector<FractionalIndex> out;
  // Tested before the bounds, so a request for zero keys succeeds even when they are out of order.
  if (n == 0) return out;
  if (lower && upper && !(*lower < *upper)) return std::nullopt;
  out.reserve(n);
  if (!fill_evenly<void>(lower, upper, n, nullptr, 0, out)) return std::nullopt;
  return out;
}

// Two digits per byte keep the text in the same order as the bytes: {128, 5} gives "8005".
std::string FractionalIndex::to_hex() const {
  std::string out;
  out.reserve(bytes_->size() * 2);
  for (std::uint8_t b : *bytes_) out += fmt::format("{:02X}", b);
  return out;
}

std::string FractionalIndex::debug_string() const { return fmt::format("FractionalIndex([{}])", fmt::join(*bytes_, ", ")); }

}  // namespace quib
