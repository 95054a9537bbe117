// The failure kinds of the compact record form.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/common/leb128.h"

namespace quib {

enum class CompactError : std::uint8_t {
  kUnexpectedEnd,  // the input ends inside a value, or a length runs past it
  kBadVarint,      // a varint longer than its type allows
  kBadBool,        // a bool byte other than 0 or 1
  kBadUtf8,        // string bytes that are not UTF-8
  kBadOption,      // an option byte other than 0 or 1
  kEncodeCustom,   // a column writer met an error of its encoder
  kDecodeCustom,   // a record's own rule rejects the input
};

std::string_view compact_error_message(CompactError e);

constexpr CompactError to_compact_error(WireError e) {
  switch (e) {
    case WireError::kUnexpectedEnd: return CompactError::kUnexpectedEnd;
    case WireError::kBadVarint: return CompactError::kBadVarint;
    case WireError::kBadUtf8: return CompactError::kBadUtf8;
    case WireError::kBadOption: return CompactError::kBadOption;
    case WireError::kSerializeCustom: return CompactError::kEncodeCustom;
    case WireError::kDeserializeCustom: return CompactError::kDecodeCustom;
  }
  return CompactError::kDecodeCustom;
}

// The serializer kind that a compact failure travels as inside the columnar
// codec. The serializer has no bad-bool kind: it travels as a record's own
// rejection.
constexpr WireError to_wire_error(CompactError e) {
  switch (e) {
    case CompactError::kUnexpectedEnd: return WireError::kUnexpectedEnd;
    case CompactError::kBadVarint: return WireError::kBadVarint;
    case CompactError::kBadUtf8: return WireError::kBadUtf8;
    case CompactError::kBadOption: return WireError::kBadOption;
    case CompactError::kEncodeCustom: return WireError::kSerializeCustom;
    case CompactError::kBadBool:
    case CompactError::kDecodeCustom: return WireError::kDeserializeCustom;
  }
  return WireError::kDeserializeCustom;
}

}  // namespace quib
