// The errors the sorted-table store reports, built in one place.
#pragma once

#include <string>

#include "engine/common/error.h"

namespace quib::kv_detail {

inline QuibError decode_error(std::string text) { return QuibError::DecodeError{std::move(text)}; }
inline QuibError checksum_mismatch() { return QuibError::DecodeChecksumMismatchError{}; }
inline QuibError invalid_bytes() { return decode_error("Invalid bytes"); }

}  // namespace quib::kv_detail
