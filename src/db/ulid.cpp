#include "src/db/ulid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kiv {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The value of a Crockford digit, -1 for a byte outside the alphabet. The
// letters I, L, O and U are not digits of the canonical text and are refused.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 10; i < 32; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

void fill_random(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "system random source failed\n");
      std::abort();
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint64_t now_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

Ulid Ulid::generate() {
  static std::mutex mutex;
  static Ulid last;
  std::lock_guard lock(mutex);

  std::uint64_t ms = now_ms() & 0xFFFF'FFFF'FFFFull;
  if (ms <= last.timestamp_ms() && (last.high_ | last.low_) != 0) {
    // Same (or an earlier) millisecond: step the 80-bit random part so the
    // new id still sorts after the previous one.
    Ulid next = last;
    if (++next.low_ == 0) {
      std::uint16_t random_high = static_cast<std::uint16_t>(next.high_ & 0xFFFF);
      if (random_high != 0xFFFF) {
        next.high_ = (next.high_ & ~0xFFFFull) | static_cast<std::uint16_t>(random_high + 1);
      } else {
        // The random part is exhausted: move on to the next millisecond.
        next.high_ = ((last.timestamp_ms() + 1) << 16);
      }
    }
    last = next;
    return next;
  }
  std::uint16_t random_high = 0;
  std::uint64_t random_low = 0;
  fill_random(&random_high, sizeof random_high);
  fill_random(&random_low, sizeof random_low);
  last = Ulid((ms << 16) | random_high, random_low);
  return last;
}

Result<Ulid> Ulid::parse(std::string_view text) {
  if (text.size() != kTextLength) return fail("invalid length {}, expected 26", text.size());
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < kTextLength; ++i) {
    int value = digit_value(text[i]);
    if (value < 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7F) return fail("invalid character '{}' at position {}", text[i], i);
      return fail("invalid character 0x{:02x} at position {}", c, i);
    }
    if (i == 0 && value > 7) return fail("value does not fit in 128 bits");
    // Shift the 128-bit value left by 5 bits and add the digit.
    high = (high << 5) | (low >> 59);
    low = (low << 5) | static_cast<std::uint64_t>(value);
  }
  return Ulid(high, low);
}

std::string Ulid::to_string() const {
  std::string text(kTextLength, '0');
  std::uint64_t high = high_;
  std::uint64_t low = low_;
  for (std::size_t i = kTextLength; i-- > 0;) {
    text[i] = kAlphabet[low & 31];
    low = (low >> 5) | (high << 59);
    high >>= 5;
  }
  return text;
}

std::string new_ulid_text() { return Ulid::generate().to_string(); }

bool is_ulid_text(std::string_view text) { return Ulid::parse(text).has_value(); }

bool is_canonical_ulid_text(std::string_view text) {
  // Every task, parent and blocker id of a listing is checked: one table
  // lookup a character.
  static constexpr auto kDigit = [] {
    std::array<bool, 256> digit{};
    for (char c : std::string_view(kAlphabet)) digit[static_cast<unsigned char>(c)] = true;
    return digit;
  }();
  if (text.size() != Ulid::kTextLength || text[0] < '0' || text[0] > '7') return false;
  bool all = true;
  for (char c : text) all &= kDigit[static_cast<unsigned char>(c)];
  return all;
}

}  // namespace kiv
