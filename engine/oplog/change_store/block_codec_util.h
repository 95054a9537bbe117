// Small helpers shared by the change-block codec and the change store.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/common/leb128.h"
#include "engine/change/op.h"

namespace quib {

// A block's estimate may grow to this many bytes.
inline constexpr std::uint64_t kMaxBlockEstimate = 4096;

// A byte-level failure inside a block's bytes.
inline QuibError block_decode_error(WireError e) {
  return QuibError::DecodeError{fmt::format("Decode block error {}", wire_error_message(e))};
}

// A column codec's failure inside a block. Byte-level failures of a column
// (which the generic conversion reports as Unknown) are decode errors here:
// the block's bytes are damaged.
inline QuibError column_decode_error(const ColumnarError& e) {
  QuibError q = e.to_quib_error();
  if (q.is<QuibError::DecodeError>()) return q;
  return QuibError::DecodeError{fmt::format("Decode block error {}", e.message())};
}

// A stored block that does not parse, as the change store reports it.
inline QuibError stored_block_error(const QuibError& e) {
  if (e.is<QuibError::DecodeError>()) return e;
  return QuibError::DecodeError{fmt::format("Parse block error {}", e.message())};
}

inline void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The change's atom length, from its first op's counter to the end of its
// last op. Requires: the ops of the change fit a Counter.
inline std::int64_t change_len(const Change& c) { return static_cast<std::int64_t>(c.atom_len()); }

inline std::string_view commit_message_of(const Change& c) {
  return c.commit_msg ? std::string_view(*c.commit_msg) : std::string_view();
}

}  // namespace quib
