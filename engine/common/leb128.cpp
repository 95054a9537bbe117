/*
 * Appends unsigned integers to a caller's vector as LEB128 and turns wire failure kinds into fixed
 * texts. The 32-bit writer and both length prefixes go through the 64-bit loop, while 128-bit
 * values have a loop of their own. Nothing is kept between calls.
 */
#include "engine/common/leb128.h"

namespace quib {

std::string_view wire_error_message(WireError e) {
  switch (e) {
    case WireError::kUnexpectedEnd: return "Hit the end of buffer, expected more data";
    case WireError::kBadVarint: return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case WireError::kBadUtf8: return "Tried to parse invalid utf-8";
    case WireError::kBadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case WireError::kSerializeCustom: return "Serialization error raised while writing a record";
    case WireError::kDeserializeCustom: return "Deserialization error raised while reading a record";
  }
  return "unknown wire error";
}

std::string_view wire_error_name(WireError e) {
  switch (e) {
    case WireError::kUnexpectedEnd: return "UnexpectedEnd";
    case WireError::kBadVarint: return "BadVarint";
    case WireError::kBadUtf8: return "BadUtf8";
    case WireError::kBadOption: return "BadOption";
    case WireError::kSerializeCustom: return "SerializeCustom";
    case WireError::kDeserializeCustom: return "DeserializeCustom";
  }
  return "Unknown";
}

void write_varint_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // The cast keeps the low eight bits and the OR sets the continuation bit: 300 gives 0xAC, then
  // the 2 that is left goes out as 0x02. Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void write_varint_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { write_varint_u64(out, v); }

void write_varint_u128(std::vector<std::uint8_t>& out, u128 v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // The source must not lie inside `out`, since appending the length may move its storage.
  write_varint_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_string(std::vector<std::uint8_t>& out, std::string_view text) {
  write_varint_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace quib
