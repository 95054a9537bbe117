// ULIDs: 128-bit identifiers whose leading 48 bits are a millisecond Unix
// time and whose remaining 80 bits are random, written as 26 characters of
// Crockford base 32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ").
//
// Task ids, log ids, delta file names, project ids and the device id are all
// ULIDs. The canonical text is upper case; the parser accepts either case.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/error.h"

namespace kiv {

class Ulid {
 public:
  static constexpr std::size_t kTextLength = 26;

  constexpr Ulid() = default;
  constexpr Ulid(std::uint64_t high, std::uint64_t low) : high_(high), low_(low) {}

  // A fresh ULID from the system clock and the system random source. Within
  // one process the ids generated in one millisecond increase: the random
  // part of the previous id is incremented, so ids sort in the order they
  // were made. Stops the process when the random source fails.
  static Ulid generate();

  // Exactly 26 characters of the alphabet, letters in either case. A text
  // whose first character stands above '7' (a value beyond 128 bits) is
  // refused. Failure messages: "invalid length {n}, expected 26",
  // "invalid character '{c}' at position {i}", "value does not fit in 128 bits".
  static Result<Ulid> parse(std::string_view text);

  // The canonical 26-character upper-case text.
  std::string to_string() const;

  // The leading 48 bits.
  std::uint64_t timestamp_ms() const { return high_ >> 16; }
  std::uint64_t high() const { return high_; }
  // The low 64 bits; they lie wholly in the random part.
  std::uint64_t low() const { return low_; }

  friend constexpr auto operator<=>(const Ulid&, const Ulid&) = default;

 private:
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
};

// Ulid::generate().to_string().
std::string new_ulid_text();

// Whether `text` parses as a ULID.
bool is_ulid_text(std::string_view text);
// Whether `text` is a ULID in its canonical text: Ulid::parse(text) succeeds
// and to_string() gives `text` back.
bool is_canonical_ulid_text(std::string_view text);

}  // namespace kiv
