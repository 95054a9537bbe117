// The compact record form: how container-state values, value maps,
// sequences of interned strings, ids and byte strings, and the plain parts
// of columnar records are stored.
//
//   unsigned integers   LEB128 (u32: at most 5 bytes, u64: at most 10)
//   signed integers     zigzag, then LEB128 of the same width
//   double              8 bytes IEEE-754, little-endian
//   bool                one byte 0/1
//   string, bytes       LEB128 length, then the bytes (strings UTF-8)
//   sequence, map       LEB128 count, then the elements (key, value)
//   tagged union        the variant index as a u32 varint, then its fields
//   option              0, or 1 then the value
//
// QuibValue variant indexes: 0 Null, 1 Bool, 2 Double, 3 I64, 4 String,
// 5 List, 6 Map, 7 Container, 8 Binary. ContainerID: 0 Root (name, kind
// byte), 1 Normal (peer u64, counter zigzag i32, kind byte); the kind byte
// here numbers Text 0, Map 1, List 2, MovableList 3, Tree 4 (not the type
// codes of the binary container id) and writes an unknown kind as its code.
//
// Writers append to a byte vector and never fail. Readers take a
// ColumnCursor (which is also the engine's slice reader) and report the
// first problem as one CompactError kind; after a failure the cursor's
// position is not defined. A claimed count never drives an allocation: a
// sequence or map reserves at most about 1 MiB worth of elements, and
// nothing when the remaining input cannot hold the claimed elements.
// Values nest at most kMaxValueDepth levels deep; deeper input is refused
// with kDecodeCustom (it is read without recursion either way).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <span>
#include <vector>

#include "engine/common/column_cursor.h"
#include "engine/common/container_id.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/common/value_view.h"
#include "engine/encoding/compact_error.h"

namespace quib {

// The deepest nesting of lists and maps that the value readers accept. Far
// beyond what documents hold, and shallow enough that the recursive
// operations on values (destruction, comparison, JSON) stay within the stack.
inline constexpr std::size_t kMaxValueDepth = 1000;

template <class T>
using CompactResult = std::expected<T, CompactError>;

void serialize_value(std::vector<std::uint8_t>& out, const QuibValue& value);
CompactResult<QuibValue> deserialize_value(ColumnCursor& reader);

// A map from string keys to values, in the map's iteration order.
void serialize_map(std::vector<std::uint8_t>& out, const QuibValueMap& map);
// A key that repeats keeps the last value given for it.
CompactResult<QuibValueMap> decode_value_map(ColumnCursor& reader);
// Reads the same form as decode_value_map without building the map: calls
// visit(key, value) for each entry in stored order, key and value borrowed
// from the reader's bytes (a repeated key is visited again; the later visit
// holds). Stops at the first entry that does not decode.
CompactResult<void> visit_value_map(ColumnCursor& reader,
                                    const std::function<void(std::string_view, const ValueView&)>& visit);
// visit_value_map for the entries whose key `wanted` accepts: the values of
// the others are checked as they would be read but not made, so looking up a
// few keys of a large map costs little more than walking its keys. A null
// `wanted` accepts every key.
CompactResult<void> visit_value_map_where(ColumnCursor& reader, const std::function<bool(std::string_view)>& wanted,
                                          const std::function<void(std::string_view, const ValueView&)>& visit);

void serialize_container_id(std::vector<std::uint8_t>& out, const ContainerID& id);
CompactResult<ContainerID> deserialize_container_id(ColumnCursor& reader);
// Moves past a container id with the same checks, without making it.
CompactResult<void> skip_container_id(ColumnCursor& reader);
// Whether the serialised value at the start of `bytes` is the container
// `id`, read as deserialize_value reads it: false for any other value and
// for bytes that do not decode. The id's fields are compared as they are
// read, so a scan for one child of a large map makes nothing per entry.
bool value_is_container(std::span<const std::uint8_t> bytes, const ContainerID& id);

// Peer as u64 varint, counter as zigzag i32.
void serialize_id(std::vector<std::uint8_t>& out, ID id);
CompactResult<ID> deserialize_id(ColumnCursor& reader);

void serialize_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void serialize_interned_string(std::vector<std::uint8_t>& out, const InternalString& s);
CompactResult<InternalString> read_interned_string(ColumnCursor& reader);

// A sequence: the count, then each element through `write_element(out, e)`.
template <class T, class WriteElement>
void serialize_seq(std::vector<std::uint8_t>& out, std::span<const T> elements, WriteElement write_element) {
  write_varint_u64(out, elements.size());
  for (const T& e : elements) write_element(out, e);
}

// Elements that a sequence claiming `n` of them may reserve up front.
template <class T>
std::size_t compact_seq_reserve(std::uint64_t n, std::size_t remaining) {
  if (n > remaining) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, (std::size_t{1} << 20) / sizeof(T)));
}

// Reads the n elements of a sequence whose count the caller has read;
// `read_element(reader)` gives CompactResult<T>.
template <class T, class ReadElement>
CompactResult<std::vector<T>> decode_seq(ColumnCursor& reader, std::uint64_t n, ReadElement read_element) {
  std::vector<T> out;
  out.reserve(compact_seq_reserve<T>(n, reader.remaining()));
  for (std::uint64_t i = 0; i < n; ++i) {
    CompactResult<T> e = read_element(reader);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// The compact kind byte of a container type, and back: a whole byte, so
// every value of 5 or more is an unknown kind that keeps it.
std::uint8_t compact_kind_byte(ContainerType type);
ContainerType container_type_from_compact_byte(std::uint8_t b);

}  // namespace quib
