// Hex text <-> bytes for the byte tables of the foundation tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quib::testing {

// "01 AC 02" -> {0x01, 0xAC, 0x02}; blanks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  std::string s;
  for (auto b : bytes) {
    if (!s.empty()) s += ' ';
    s += fmt::format("{:02X}", static_cast<unsigned>(b));
  }
  return s;
}

}  // namespace quib::testing
