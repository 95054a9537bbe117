// The binary value encoding of change-block ops.
//
// Every op in a change block carries one value: its kind code goes into the
// op's value-type column and its payload into the block's values section,
// op after op, with no separator and no length. QuibValues inside a payload
// use the nested value encoding (one kind byte, then a payload). Keys,
// peers and tree positions are not written in place: a value holds indexes
// into the block's registers.
//
// Primitive forms: unsigned LEB128 (at most 10 bytes, a tenth byte 0 or 1),
// signed LEB128 (two's complement, at most 10 bytes, a tenth byte 0x00 or
// 0x7F), big-endian doubles, byte strings and UTF-8 texts (unsigned LEB128
// length, then the bytes). Not to be mixed with the compact record form,
// whose doubles are little-endian and integers zigzag.
//
// Op value kinds and payloads:
//    0 Null, 1 True, 2 False, 8 KeyDelete, 9 RangeDelete   none
//    3 I64          signed LEB128
//    4 Double       big-endian double
//    5 String       text             6 Binary     byte string
//    7 ContainerRef unsigned LEB128 index into the container register
//   10 Int32        signed LEB128 (low 32 bits kept)
//   11 Nested       one nested value
//   12 StyleOpen    info byte, len, key index, nested value
//   13 IndexedTreeMove  target, no-parent flag byte, position, [parent]
//   14 ElementMove  from, elem_peer, elem_lamport
//   15 ElementSet   elem_peer, elem_lamport, nested value
//   16 IdTreeMove   subject_peer, subject_counter, position, no-parent flag
//                   byte, [parent_peer, parent_counter]
//   17..127 Opaque  byte string (a kind this engine does not know)
// In the value-type column a kind is one byte: 0..16 as themselves, an
// Opaque code with bit 7 set; readers take the low 7 bits.
//
// Nested kinds: 0 Null, 1 true, 2 false, 3 I64, 4 Double, 5 String,
// 6 Binary, 7 List (count <= 2^28, items), 8 Map (count <= 2^28, then key
// index and value per entry), 9 Container (one type-code byte). A nested
// container's id is Normal with the op's peer and, as counter, the op's
// counter plus the item's index for an item of an outermost List (and for
// everything inside that item), the op's counter for everything else.
//
// Reads that fail return DecodeDataCorruptionError; the caller abandons the
// whole decode. Nested values are read with an explicit stack and at most
// kMaxValueDepth levels deep.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/column_cursor.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/encoding/compact.h"

namespace quib {

// The kind code of an op value, 0..127; codes 17..127 are Opaque kinds.
enum class OpValueKind : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kI64 = 3,
  kDouble = 4,
  kString = 5,
  kBinary = 6,
  kContainerRef = 7,
  kKeyDelete = 8,
  kRangeDelete = 9,
  kInt32 = 10,
  kNested = 11,
  kStyleOpen = 12,
  kIndexedTreeMove = 13,
  kElementMove = 14,
  kElementSet = 15,
  kIdTreeMove = 16,
};
inline constexpr std::uint8_t kFirstOpaqueKind = 17;

// The value-type column byte of a kind, and the kind of a column byte.
constexpr std::uint8_t op_value_kind_to_byte(OpValueKind k) {
  auto code = static_cast<std::uint8_t>(k);
  return code < kFirstOpaqueKind ? code : static_cast<std::uint8_t>(code | 0x80);
}
constexpr OpValueKind op_value_kind_from_byte(std::uint8_t b) { return static_cast<OpValueKind>(b & 0x7F); }

namespace op_value {

struct Null { friend bool operator==(const Null&, const Null&) = default; };
struct True { friend bool operator==(const True&, const True&) = default; };
struct False { friend bool operator==(const False&, const False&) = default; };
struct I64 { std::int64_t value = 0; friend bool operator==(const I64&, const I64&) = default; };
struct Double {
  double value = 0;
  // Bit for bit, so that a stored NaN compares equal to itself.
  friend bool operator==(const Double& a, const Double& b) {
    return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
  }
};
template <class Text>
struct String { Text text; friend bool operator==(const String&, const String&) = default; };
template <class Bytes>
struct Binary {
  Bytes bytes;
  friend bool operator==(const Binary& a, const Binary& b) {
    return std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
  }
};
struct ContainerRef { std::uint64_t index = 0; friend bool operator==(const ContainerRef&, const ContainerRef&) = default; };
struct KeyDelete { friend bool operator==(const KeyDelete&, const KeyDelete&) = default; };
struct RangeDelete { friend bool operator==(const RangeDelete&, const RangeDelete&) = default; };
struct Int32 { std::int32_t value = 0; friend bool operator==(const Int32&, const Int32&) = default; };
struct Nested { QuibValue value; friend bool operator==(const Nested&, const Nested&) = default; };
struct StyleOpen {
  std::uint8_t info = 0;
  std::uint32_t len = 0;
  InternalString key;
  QuibValue value;
  friend bool operator==(const StyleOpen&, const StyleOpen&) = default;
};
// `target` and `parent` index a register of tree ids that only the op
// content decoder's registers resolve; `position` the position register.
struct IndexedTreeMove {
  std::uint64_t target = 0;
  bool parent_is_none = false;
  std::uint64_t position = 0;
  std::uint64_t parent = 0;  // 0 when parent_is_none
  friend bool operator==(const IndexedTreeMove&, const IndexedTreeMove&) = default;
};
struct ElementMove {
  std::uint64_t from = 0;
  std::uint64_t elem_peer = 0;  // peer register index
  std::uint64_t elem_lamport = 0;
  friend bool operator==(const ElementMove&, const ElementMove&) = default;
};
struct ElementSet {
  std::uint64_t elem_peer = 0;  // peer register index
  Lamport elem_lamport = 0;
  QuibValue value;
  friend bool operator==(const ElementSet&, const ElementSet&) = default;
};
struct IdTreeMove {
  struct Parent {
    std::uint64_t peer = 0;  // peer register index
    Counter counter = 0;
    friend bool operator==(const Parent&, const Parent&) = default;
  };
  std::uint64_t subject_peer = 0;  // peer register index
  Counter subject_counter = 0;
  std::uint64_t position = 0;  // position register index
  std::optional<Parent> parent;
  friend bool operator==(const IdTreeMove&, const IdTreeMove&) = default;
};
template <class Bytes>
struct Opaque {
  std::uint8_t kind = kFirstOpaqueKind;  // 17..127
  Bytes data;
  friend bool operator==(const Opaque& a, const Opaque& b) {
    return a.kind == b.kind && std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
  }
};

// Alternatives in kind-code order; the last one is Opaque.
template <class Text, class Bytes>
using Variant = std::variant<Null, True, False, I64, Double, String<Text>, Binary<Bytes>, ContainerRef, KeyDelete,
                             RangeDelete, Int32, Nested, StyleOpen, IndexedTreeMove, ElementMove, ElementSet,
                             IdTreeMove, Opaque<Bytes>>;

}  // namespace op_value

// The decoded value of one op. Text and bytes are views of the decoded
// input (or of the caller's buffers), which must outlive the value.
struct OpValue {
  using Variant = op_value::Variant<std::string_view, std::span<const std::uint8_t>>;
  Variant v;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  OpValue(V value) : v(std::move(value)) {}

  OpValueKind kind() const;
  friend bool operator==(const OpValue&, const OpValue&) = default;
};

// The owned form of an op value, which an op of a container of unknown kind
// keeps so that it re-encodes byte for byte.
struct StoredOpValue {
  using Variant = op_value::Variant<std::string, std::vector<std::uint8_t>>;
  Variant v;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  StoredOpValue(V value) : v(std::move(value)) {}

  OpValueKind kind() const;
  friend bool operator==(const StoredOpValue&, const StoredOpValue&) = default;
};

StoredOpValue to_stored_value(const OpValue& value);
// Borrows the stored value's text and bytes; `value` must outlive the result.
OpValue to_encoded_value(const StoredOpValue& value);

// The block's key register as the value writer sees it: gives the index of
// a key, appending the key when it is not there yet. Non-owning; the
// callable must outlive the reference.
class KeyRegisterRef {
 public:
  template <class F>
    requires std::is_invocable_r_v<std::uint64_t, F&, const InternalString&>
  KeyRegisterRef(F& f)  // NOLINT: implicit by design
      : object_(&f), call_([](void* o, const InternalString& k) -> std::uint64_t { return (*static_cast<F*>(o))(k); }) {}

  std::uint64_t register_key(const InternalString& key) const { return call_(object_, key); }

 private:
  void* object_;
  std::uint64_t (*call_)(void*, const InternalString&);
};

struct WrittenOpValue {
  OpValueKind kind;
  std::size_t bytes;  // appended to the values section
};

// Appends the payload of `value` to the values section. StyleOpen and the
// entries of nested maps register their keys. Never fails.
WrittenOpValue write_op_values(const OpValue& value, std::vector<std::uint8_t>& out, KeyRegisterRef keys);
// Appends one nested value; returns the bytes appended. A Container writes
// its type code only. Requires: the value nests at most kMaxValueDepth
// levels deep (stops the process otherwise).
std::size_t write_nested_value(std::vector<std::uint8_t>& out, const QuibValue& value, KeyRegisterRef keys);

// Reads one payload of `kind` (the low 7 bits of the op's column byte) at
// the cursor's position and moves past it. `keys` is the block's key
// register; `op_id` (the block's peer and the op's counter) gives nested
// containers their ids. String, Binary and Opaque payloads borrow the
// cursor's input.
QuibResult<OpValue> read_block_values(OpValueKind kind, ColumnCursor& cursor, std::span<const InternalString> keys,
                                      ID op_id);
QuibResult<QuibValue> read_nested_value(ColumnCursor& cursor, std::span<const InternalString> keys, PeerID peer,
                                        Counter counter);

// Signed LEB128, for the values section.
void write_sleb128(std::vector<std::uint8_t>& out, std::int64_t v);
std::optional<std::int64_t> read_sleb128(ColumnCursor& cursor);

}  // namespace quib
