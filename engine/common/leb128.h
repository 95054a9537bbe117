// Variable-length integers of the engine's compact byte forms, and the
// failure kinds of the compact binary serializer that reads them.
//
// Unsigned LEB128: seven bits a byte, least significant group first; bit 7 is
// set on every byte but the last. Writers emit the shortest form: a 64-bit
// value takes 1 to 10 bytes, a 32-bit one 1 to 5, a 128-bit one 1 to 19.
// Zigzag maps a signed value n of width w to (n << 1) ^ (n >> (w - 1)), so
// 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4.
// Readers are in engine/common/column_cursor.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quib {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// A byte-level failure of the compact serializer.
enum class WireError : std::uint8_t {
  kUnexpectedEnd,      // the input ended before the value did
  kBadVarint,          // a varint longer than its type allows
  kBadUtf8,            // string bytes that are not UTF-8
  kBadOption,          // an option flag other than 0 and 1
  kSerializeCustom,    // a failure raised by code the writer called
  kDeserializeCustom,  // a failure raised by code the reader called
};

// The serializer's message for a kind, e.g. "Hit the end of buffer,
// expected more data".
std::string_view wire_error_message(WireError e);
// The kind's name for diagnostic texts, e.g. "UnexpectedEnd".
std::string_view wire_error_name(WireError e);

constexpr std::uint32_t zigzag_encode32(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
constexpr std::int32_t zigzag_decode32(std::uint32_t u) {
  return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
}
constexpr std::uint64_t zigzag_encode64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t zigzag_decode64(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1ull)));
}
constexpr u128 zigzag_encode128(i128 v) { return (static_cast<u128>(v) << 1) ^ static_cast<u128>(v >> 127); }
constexpr i128 zigzag_decode128(u128 u) { return static_cast<i128>((u >> 1) ^ (u128(0) - (u & 1))); }

// Writers append to `out` and never fail.
void write_varint_u64(std::vector<std::uint8_t>& out, std::uint64_t v);
void write_varint_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void write_varint_u128(std::vector<std::uint8_t>& out, u128 v);
inline void write_zigzag_i32(std::vector<std::uint8_t>& out, std::int32_t v) { write_varint_u32(out, zigzag_encode32(v)); }
inline void write_zigzag_i64(std::vector<std::uint8_t>& out, std::int64_t v) { write_varint_u64(out, zigzag_encode64(v)); }
inline void write_zigzag_i128(std::vector<std::uint8_t>& out, i128 v) { write_varint_u128(out, zigzag_encode128(v)); }
// A byte string: the LEB128 length, then the bytes.
void write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void write_string(std::vector<std::uint8_t>& out, std::string_view text);

}  // namespace quib
