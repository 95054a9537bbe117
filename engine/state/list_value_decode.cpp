/*
 * Reads a counted run of serialised values from the front of a byte span through one cursor, then
 * returns them as a List together with whatever the cursor has not consumed.
 */
#include "engine/state/list_value_decode.h"

#include <algorithm>

#include "engine/common/column_cursor.h"
#include "engine/encoding/compact.h"

namespace quib {

QuibResult<std::pair<QuibValue, std::span<const std::uint8_t>>> decode_list_value(std::span<const std::uint8_t> bytes) {
  auto failed = [] { return std::unexpected(QuibError::DecodeError{"Decode list value failed"}); };
  ColumnCursor cursor(bytes);
  auto count = cursor.read_varint();
  if (!count) return failed();
  QuibValueList items;
  // A damaged count must not force a large allocation.
  if (*count <= cursor.remaining()) items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, 65536)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = deserialize_value(cursor);
    if (!v) return failed();
    // A list longer than the 65536 reserved at most still grows here.
    items.push_back(std::move(*v));
  }
  return std::pair{QuibValue::from_list(std::move(items)), cursor.rest()};
}

}  // namespace quib
