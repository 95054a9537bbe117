// A value read in place from encoded bytes, for readers that go over many
// values once and keep little of them.
//
// Text and binary payloads borrow the bytes they were read from and are
// valid only as long as those bytes are; a nested list or map is decoded
// into an owned value. to_value() gives the value it stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/common/container_id.h"
#include "engine/common/value.h"

namespace quib {

struct ValueView {
  QuibValue::Kind kind = QuibValue::Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::int64_t integer = 0;
  std::string_view text;                  // kString
  std::span<const std::uint8_t> binary;   // kBinary
  std::optional<ContainerID> container;   // kContainer
  QuibValue nested;                       // kList, kMap

  // A view of an owned value: scalars and text borrow from `value`.
  static ValueView of(const QuibValue& value);
  QuibValue to_value() const;
};

}  // namespace quib
