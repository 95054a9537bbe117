// Helpers shared by the key-value store tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kv_store/shared_bytes.h"

namespace quib::testing {

inline SharedBytes B(std::string_view s) { return SharedBytes::copy_of(s); }

inline std::string S(const SharedBytes& b) { return std::string(b.text()); }
inline std::string S(ByteView b) { return std::string(b.begin(), b.end()); }

// "51 55 49 42" -> bytes.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  // Any character that is not a hex digit is skipped, even between the two digits of a byte, so "5
  // 1" and "51" both give 0x51. Only a completed pair is pushed, so a lone digit at the end adds
  // nothing.
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The space goes before each byte but the first, which leaves none at the end: bytes 0x51 0x0a
    // give "51 0a".
    if (i) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace quib::testing
