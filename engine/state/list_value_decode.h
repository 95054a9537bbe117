// The leading list value of a stored List (or MovableList) state.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "engine/common/error.h"
#include "engine/common/value.h"

namespace quib {

// Reads a LEB128 element count and that many serialised values from the
// front of `bytes`. Returns the List value and the bytes after it (a view
// into `bytes`). Any failure is DecodeError "Decode list value failed".
QuibResult<std::pair<QuibValue, std::span<const std::uint8_t>>> decode_list_value(std::span<const std::uint8_t> bytes);

}  // namespace quib
