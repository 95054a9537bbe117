// The columnar record of a rich-text state snapshot: one span row per element
// of the text (a text run or a style anchor), the style keys, and one style
// row per mark.
//
// Bytes (field count 3):
//   spans    column group, column count 4, each column a LEB128 byte length
//            and a DeltaRle column: peer index (u64), counter (i32),
//            Lamport time minus counter (i32), length (i32)
//   keys     LEB128 count, then each key as a LEB128 length and its UTF-8
//   styles   LEB128 count, then each row whole: field count (3), key index
//            (LEB128), the value (compact QuibValue), the info byte
//
// The reader follows the record frame: fewer fields or columns than it needs
// fail, more are left unread, and span rows follow the shortest column. It
// does not resolve the indexes in the rows; the state decoder does. Every
// failure is a ColumnarError; nothing read before it is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/columnar/columnar_internal.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"

namespace quib {

struct RichtextSpanRow {
  std::uint64_t peer_index = 0;
  std::int32_t counter = 0;
  std::int32_t lamport_sub_counter = 0;
  // > 0 a text run of that many characters; 0 a Start anchor; -1 an End
  // anchor. The reader passes other values through.
  std::int32_t len = 0;
  friend bool operator==(const RichtextSpanRow&, const RichtextSpanRow&) = default;
};

struct RichtextStyleRow {
  std::uint64_t key_index = 0;
  QuibValue value;
  std::uint8_t info = 0;
  friend bool operator==(const RichtextStyleRow&, const RichtextStyleRow&) = default;
};

struct RichtextRecord {
  std::vector<RichtextSpanRow> spans;
  std::vector<InternalString> keys;
  std::vector<RichtextStyleRow> styles;
};

// Appends the whole record to `out`.
void encode_richtext_record(const RichtextRecord& record, std::vector<std::uint8_t>& out);
// Reads one record from the cursor's position.
std::expected<RichtextRecord, ColumnarError> decode_richtext_record(ColumnCursor& cursor);

}  // namespace quib
