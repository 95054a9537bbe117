/*
 * Turns op values into bytes and back. write_op_values and read_block_values handle one payload
 * whose kind is kept outside it, and both pass free-form values to the nested codec, where each
 * value starts with its own kind byte. The two sides mirror each other field by field and must
 * change together. Map and style keys are written as register indexes and looked up in a key table
 * on reading. Top-level strings and byte strings read from a block borrow the input;
 * to_stored_value makes copies that own their data.
 */
#include "engine/encoding/value_encoding.h"

#include "engine/common/assert.h"

namespace quib {

namespace {

// This is 2^28. A list or map that states a larger count is refused before anything is allocated
// for it.
constexpr std::uint64_t kMaxNestedCount = 268'435'456;

// The kind bytes inside nested values, kept apart from OpValueKind. They are stored data, so
// renumbering one changes how existing bytes read. True and false have a kind each and so need no
// payload.
enum NestedKind : std::uint8_t {
  kNestedNull = 0,
  kNestedTrue = 1,
  kNestedFalse = 2,
  kNestedI64 = 3,
  kNestedDouble = 4,
  kNestedString = 5,
  kNestedBinary = 6,
  kNestedList = 7,
  kNestedMap = 8,
  kNestedContainer = 9,
};

QuibError corrupt() { return QuibError::DecodeDataCorruptionError{}; }

// Serves both variants. The alternatives must stand in the order of OpValueKind with Opaque last,
// because the index is cast straight to the kind; Opaque instead reports the kind number it
// carries.
template <class Variant>
OpValueKind kind_of(const Variant& v) {
  std::size_t index = v.index();
  if (index == std::variant_size_v<Variant> - 1) {
    return static_cast<OpValueKind>(std::get<std::variant_size_v<Variant> - 1>(v).kind);
  }
  return static_cast<OpValueKind>(index);
}

// Writes the highest byte first: 1.0 has the bits 0x3FF0000000000000 and becomes 3F F0 followed by
// six zero bytes.
void write_double_be(std::vector<std::uint8_t>& out, double d) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::optional<double> read_double_be(ColumnCursor& cursor) {
  auto bytes = cursor.take_bytes(8);
  if (!bytes) return std::nullopt;
  std::uint64_t bits = 0;
  for (std::uint8_t b : *bytes) bits = (bits << 8) | b;
  return std::bit_cast<double>(bits);
}

// This helper and the ones below drop the cursor's own error. Callers turn the nullopt into
// corrupt(), so a malformed payload is reported in one way.
std::optional<std::uint64_t> read_uleb(ColumnCursor& cursor) {
  auto v = cursor.read_varint();
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::uint8_t> read_byte(ColumnCursor& cursor) {
  auto v = cursor.read_u8();
  if (!v) return std::nullopt;
  return *v;
}

// The bytes of a byte string, borrowed.
std::optional<std::span<const std::uint8_t>> read_byte_string(ColumnCursor& cursor) {
  auto v = cursor.read_bytes();
  if (!v) return std::nullopt;
  return *v;
}

// The view points into the cursor's input, so it must not outlive that buffer. Bytes that are not
// valid UTF-8 give nullopt, just as a failed read does.
std::optional<std::string_view> read_text(ColumnCursor& cursor) {
  auto bytes = read_byte_string(cursor);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

void write_text(std::vector<std::uint8_t>& out, std::string_view text) { write_string(out, text); }

// Counters are written as the unsigned LEB128 of their 64-bit sign
// extension; readers keep the low 32 bits.
void write_counter(std::vector<std::uint8_t>& out, Counter c) {
  write_varint_u64(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(c)));
}
// Counter -1 is written as 2^64 - 1, which takes ten bytes; its low half, 0xFFFFFFFF, casts back
// to -1.
Counter low_counter(std::uint64_t v) { return static_cast<Counter>(static_cast<std::uint32_t>(v)); }

}  // namespace

OpValueKind OpValue::kind() const { return kind_of(v); }
OpValueKind StoredOpValue::kind() const { return kind_of(v); }

// ---------------------------------------------------------------------------
// Signed LEB128

void write_sleb128(std::vector<std::uint8_t>& out, std::int64_t v) {
  while (true) {
    std::uint8_t byte = static_cast<std::uint8_t>(v & 0x7F);
    // Bit 6 of the final byte is the sign, so that byte can hold only -64 to 63. Hence 64 takes
    // two bytes, C0 00, and -65 becomes BF 7F. The test has to look at v before the shift.
    bool last = v >= -64 && v <= 63;
    v >>= 7;  // arithmetic: keeps the sign
    if (last) {
      out.push_back(byte);
      return;
    }
    out.push_back(byte | 0x80);
  }
}

std::optional<std::int64_t> read_sleb128(ColumnCursor& cursor) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  for (unsigned i = 0; i < 10; ++i) {
    auto b = cursor.read_u8();
    if (!b) return std::nullopt;
    std::uint8_t byte = *b;
    // Nine bytes fill bits 0 to 62, so the tenth supplies bit 63 alone. Only 00 and 7F are plain
    // sign fill there; other bytes would overflow 64 bits or carry on past ten bytes.
    if (i == 9 && byte != 0x00 && byte != 0x7F) return std::nullopt;
    result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) {
      // Fills the bits above the last group when its sign bit is set: the single byte 7F leaves
      // shift at 7 and becomes -1. After ten bytes shift is 70 and bit 63 is already in place, and
      // shifting by 64 or more would be undefined.
      if (shift < 64 && (byte & 0x40)) result |= ~std::uint64_t{0} << shift;
      return static_cast<std::int64_t>(result);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Conversions

StoredOpValue to_stored_value(const OpValue& value) {
  namespace ov = op_value;
  using Bytes = std::vector<std::uint8_t>;
  // Only the three borrowing alternatives change type. The others have the same type in both
  // variants and are copied as they are.
  return std::visit(
      [](const auto& x) -> StoredOpValue {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, ov::String<std::string_view>>) {
          return ov::String<std::string>{std::string(x.text)};
        } else if constexpr (std::is_same_v<X, ov::Binary<std::span<const std::uint8_t>>>) {
          return ov::Binary<Bytes>{Bytes(x.bytes.begin(), x.bytes.end())};
        } else if constexpr (std::is_same_v<X, ov::Opaque<std::span<const std::uint8_t>>>) {
          return ov::Opaque<Bytes>{x.kind, Bytes(x.data.begin(), x.data.end())};
        } else {
          return x;
        }
      },
      value.v);
}

// Strings, binaries and opaque data in the result point into value, which must stay alive and
// unchanged while the result is used. Other alternatives, nested values included, are copied.
OpValue to_encoded_value(const StoredOpValue& value) {
  namespace ov = op_value;
  using Bytes = std::span<const std::uint8_t>;
  return std::visit(
      [](const auto& x) -> OpValue {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, ov::String<std::string>>) {
          return ov::String<std::string_view>{std::string_view(x.text)};
        } else if constexpr (std::is_same_v<X, ov::Binary<std::vector<std::uint8_t>>>) {
          return ov::Binary<Bytes>{Bytes(x.bytes)};
        } else if constexpr (std::is_same_v<X, ov::Opaque<std::vector<std::uint8_t>>>) {
          return ov::Opaque<Bytes>{x.kind, Bytes(x.data)};
        } else {
          return x;
        }
      },
      value.v);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

void write_nested(std::vector<std::uint8_t>& out, const QuibValue& value, KeyRegisterRef keys, std::size_t depth) {
  // The outermost value has depth 0, so a scalar or an empty collection may sit inside
  // kMaxValueDepth open collections, the same limit that read_nested_value applies. Here a deeper
  // value is a failed assertion, not a returned error, so callers must keep within the limit.
  QUIB_ASSERT_MSG(depth <= kMaxValueDepth, "a value nests more than {} levels deep", kMaxValueDepth);
  switch (value.kind()) {
    case QuibValue::Kind::kNull:
      out.push_back(kNestedNull);
      return;
    case QuibValue::Kind::kBool:
      out.push_back(*value.as_bool() ? kNestedTrue : kNestedFalse);
      return;
    case QuibValue::Kind::kI64:
      out.push_back(kNestedI64);
      write_sleb128(out, *value.as_i64());
      return;
    case QuibValue::Kind::kDouble:
      out.push_back(kNestedDouble);
      write_double_be(out, *value.as_double());
      return;
    case QuibValue::Kind::kString:
      out.push_back(kNestedString);
      write_text(out, value.as_string()->view());
      return;
    case QuibValue::Kind::kBinary:
      out.push_back(kNestedBinary);
      write_bytes(out, value.as_binary()->get());
      return;
    case QuibValue::Kind::kList: {
      out.push_back(kNestedList);
      const QuibValueList& items = value.as_list()->get();
      write_varint_u64(out, items.size());
      for (const QuibValue& item : items) write_nested(out, item, keys, depth + 1);
      return;
    }
    case QuibValue::Kind::kMap: {
      out.push_back(kNestedMap);
      const QuibValueMap& map = value.as_map()->get();
      write_varint_u64(out, map.size());
      for (const auto& [key, item] : map) {
        // The key is registered before its item is written, so outer keys reach the register ahead
        // of those nested inside them.
        write_varint_u64(out, keys.register_key(InternalString(key)));
        write_nested(out, item, keys, depth + 1);
      }
      return;
    }
    case QuibValue::Kind::kContainer:
      out.push_back(kNestedContainer);
      // Only the container's type is stored. read_nested_value forms the ID from the peer and
      // counter it is given.
      out.push_back(value.as_container()->container_type().to_u8());
      return;
  }
}

}  // namespace

// Appends one nested value and returns how many bytes it added; what out held before is not
// counted.
std::size_t write_nested_value(std::vector<std::uint8_t>& out, const QuibValue& value, KeyRegisterRef keys) {
  std::size_t before = out.size();
  write_nested(out, value, keys, 0);
  return out.size() - before;
}

WrittenOpValue write_op_values(const OpValue& value, std::vector<std::uint8_t>& out, KeyRegisterRef keys) {
  namespace ov = op_value;
  std::size_t before = out.size();
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, ov::I64>) {
          write_sleb128(out, x.value);
        } else if constexpr (std::is_same_v<X, ov::Double>) {
          write_double_be(out, x.value);
        } else if constexpr (std::is_same_v<X, ov::String<std::string_view>>) {
          write_text(out, x.text);
        } else if constexpr (std::is_same_v<X, ov::Binary<std::span<const std::uint8_t>>>) {
          write_bytes(out, x.bytes);
        } else if constexpr (std::is_same_v<X, ov::ContainerRef>) {
          write_varint_u64(out, x.index);
        } else if constexpr (std::is_same_v<X, ov::Int32>) {
          write_sleb128(out, x.value);
        } else if constexpr (std::is_same_v<X, ov::Nested>) {
          write_nested(out, x.value, keys, 0);
        } else if constexpr (std::is_same_v<X, ov::StyleOpen>) {
          out.push_back(x.info);
          write_varint_u64(out, x.len);
          // The style's key goes to the register before any keys inside its value.
          write_varint_u64(out, keys.register_key(x.key));
          write_nested(out, x.value, keys, 0);
        } else if constexpr (std::is_same_v<X, ov::IndexedTreeMove>) {
          write_varint_u64(out, x.target);
          // The flag is 1 when there is no parent, and the parent index is then left out. The
          // position sits between the two, so the reader has to hold on to the flag.
          out.push_back(x.parent_is_none ? 1 : 0);
          write_varint_u64(out, x.position);
          if (!x.parent_is_none) write_varint_u64(out, x.parent);
        } else if constexpr (std::is_same_v<X, ov::ElementMove>) {
          write_varint_u64(out, x.from);
          write_varint_u64(out, x.elem_peer);
          write_varint_u64(out, x.elem_lamport);
        } else if constexpr (std::is_same_v<X, ov::ElementSet>) {
          write_varint_u64(out, x.elem_peer);
          write_varint_u64(out, x.elem_lamport);
          write_nested(out, x.value, keys, 0);
        } else if constexpr (std::is_same_v<X, ov::IdTreeMove>) {
          write_varint_u64(out, x.subject_peer);
          write_counter(out, x.subject_counter);
          write_varint_u64(out, x.position);
          // Here the position comes before the flag, unlike in IndexedTreeMove. 0 means that a
          // parent's peer and counter follow.
          out.push_back(x.parent ? 0 : 1);
          if (x.parent) {
            write_varint_u64(out, x.parent->peer);
            write_counter(out, x.parent->counter);
          }
        } else if constexpr (std::is_same_v<X, ov::Opaque<std::span<const std::uint8_t>>>) {
          // Opaque data goes out as the same counted byte string it was read from, so a value of
          // an unknown kind can be written again without being understood.
          write_bytes(out, x.data);
        }
        // Null, True, False, KeyDelete and RangeDelete have no payload.
      },
      value.v);
  // The kind is not among the bytes just written. It is returned for the caller to keep, as
  // read_block_values cannot choose a payload format without it.
  return WrittenOpValue{value.kind(), out.size() - before};
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// A nested list or map whose items are still being read.
struct OpenNested {
  bool is_map = false;
  // Set only for a list at the bottom of the stack, whose items each take a counter of their own.
  bool outermost_list = false;
  // Items still to come. It is at least 1 while the collection is on the stack, because empty
  // collections are never pushed.
  std::uint64_t left = 0;
  Counter counter = 0;  // the counter of the value this collection is
  QuibValueList items;
  QuibValueMap entries;
  // The key of the map entry being read, held here until its value is complete, which may be many
  // rounds later.
  std::string key;
};

}  // namespace

// Uses a stack of open collections in place of recursion. Each outer round reads one kind byte: a
// scalar or empty collection is finished at once, while any other collection is pushed and filled
// by later rounds. The inner loop gives a finished value to the top collection and closes that one
// too if it was the last item. For [[1]], the bytes 07 01 07 01 03 01 push two lists, and the 1
// then closes both.
QuibResult<QuibValue> read_nested_value(ColumnCursor& cursor, std::span<const InternalString> keys, PeerID peer,
                                        Counter counter) {
  std::vector<OpenNested> stack;
  while (true) {
    // The counter that the next value's containers take.
    Counter here = counter;
    if (!stack.empty()) {
      OpenNested& top = stack.back();
      // Starting from counter 10, the containers in [c, [c, c]] take 10, 11 and 11: each item of
      // the outermost list moves the counter on, while an inner list keeps the counter of its
      // place. In an outermost map everything takes 10.
      here = top.outermost_list ? saturating_add(top.counter, static_cast<std::int64_t>(top.items.size()))
                                : top.counter;
      if (top.is_map) {
        auto index = read_uleb(cursor);
        // Guards the lookup below; an index equal to keys.size() is already out of range.
        if (!index || *index >= keys.size()) return std::unexpected(corrupt());
        top.key = std::string(keys[static_cast<std::size_t>(*index)].as_str());
      }
    }

    auto kind = read_byte(cursor);
    if (!kind) return std::unexpected(corrupt());
    std::optional<QuibValue> done;
    switch (*kind) {
      case kNestedNull: done = QuibValue::null(); break;
      case kNestedTrue: done = QuibValue::from_bool(true); break;
      case kNestedFalse: done = QuibValue::from_bool(false); break;
      case kNestedI64: {
        auto v = read_sleb128(cursor);
        if (!v) return std::unexpected(corrupt());
        done = QuibValue::from_i64(*v);
        break;
      }
      case kNestedDouble: {
        auto v = read_double_be(cursor);
        if (!v) return std::unexpected(corrupt());
        done = QuibValue::from_double(*v);
        break;
      }
      case kNestedString: {
        auto v = read_text(cursor);
        if (!v) return std::unexpected(corrupt());
        done = QuibValue::from_string(std::string(*v));
        break;
      }
      case kNestedBinary: {
        auto v = read_byte_string(cursor);
        if (!v) return std::unexpected(corrupt());
        done = QuibValue::from_binary(std::vector<std::uint8_t>(v->begin(), v->end()));
        break;
      }
      case kNestedContainer: {
        auto code = read_byte(cursor);
        if (!code) return std::unexpected(corrupt());
        done = QuibValue::from_container(ContainerID::new_normal(ID(peer, here), ContainerType::from_u8(*code)));
        break;
      }
      case kNestedList:
      case kNestedMap: {
        auto n = read_uleb(cursor);
        if (!n || *n > kMaxNestedCount) return std::unexpected(corrupt());
        bool is_map = *kind == kNestedMap;
        // An empty collection is finished here. If it were pushed, the loop would wait for an item
        // that never comes, and the decrement of left would wrap around. It also takes up no
        // nesting level.
        if (*n == 0) {
          done = is_map ? QuibValue::from_map(QuibValueMap{}) : QuibValue::from_list(QuibValueList{});
          break;
        }
        // Keeps input from nesting without bound, counting the non-empty collections that are
        // still open.
        if (stack.size() >= kMaxValueDepth) return std::unexpected(corrupt());
        // Must be worked out before emplace_back, after which the stack is no longer empty.
        bool outermost = stack.empty() && !is_map;
        OpenNested& c = stack.emplace_back();
        c.is_map = is_map;
        c.outermost_list = outermost;
        c.left = *n;
        c.counter = here;
        // Every item takes at least one byte.
        std::size_t reserve = *n > cursor.remaining() ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(*n, 65536));
        // Nothing is reserved when the count exceeds the bytes left, as such a collection cannot
        // be completed. Otherwise at most 65536 slots are, and a longer collection grows as it is
        // read.
        if (is_map) {
          c.entries.reserve(reserve);
        } else {
          c.items.reserve(reserve);
        }
        break;
      }
      default:
        return std::unexpected(corrupt());
    }
    // No finished value means that a collection was just opened, so the next round reads its first
    // item.
    if (!done) continue;

    QuibValue v = std::move(*done);
    while (true) {
      // Returns as soon as the outermost value is complete and leaves the cursor just after it, so
      // a caller can go on reading.
      if (stack.empty()) return v;
      OpenNested& top = stack.back();
      if (top.is_map) {
        // When a key is repeated the later value replaces the earlier one, and both count towards
        // left. The key is moved out, as the next round sets a new one.
        top.entries.insert_or_assign(std::move(top.key), std::move(v));
      } else {
        top.items.push_back(std::move(v));
      }
      // While items are due, control goes back to the outer loop for the next one.
      if (--top.left > 0) break;
      // The contents must be moved out before pop_back destroys the entry that top refers to. The
      // closed collection is then the finished value for the next one down.
      v = top.is_map ? QuibValue::from_map(std::move(top.entries)) : QuibValue::from_list(std::move(top.items));
      stack.pop_back();
    }
  }
}

QuibResult<OpValue> read_block_values(OpValueKind kind, ColumnCursor& cursor, std::span<const InternalString> keys,
                                      ID op_id) {
  namespace ov = op_value;
  // The top bit of the kind is ignored, so 0x83 is read as 3.
  auto code = static_cast<std::uint8_t>(kind) & 0x7F;
  // Containers inside the value take their peer from the op's ID and count up from its counter.
  auto nested = [&]() { return read_nested_value(cursor, keys, op_id.peer, op_id.counter); };
  // There is no default: a known kind returns from its case, and any other falls out of the switch
  // to the opaque read at the end.
  switch (static_cast<OpValueKind>(code)) {
    case OpValueKind::kNull: return OpValue(ov::Null{});
    case OpValueKind::kTrue: return OpValue(ov::True{});
    case OpValueKind::kFalse: return OpValue(ov::False{});
    case OpValueKind::kKeyDelete: return OpValue(ov::KeyDelete{});
    case OpValueKind::kRangeDelete: return OpValue(ov::RangeDelete{});
    case OpValueKind::kI64: {
      auto v = read_sleb128(cursor);
      if (!v) return std::unexpected(corrupt());
      return OpValue(ov::I64{*v});
    }
    case OpValueKind::kInt32: {
      auto v = read_sleb128(cursor);
      if (!v) return std::unexpected(corrupt());
      // Keeps the low 32 bits instead of refusing a wider number, so 4294967295 is read as -1.
      return OpValue(ov::Int32{static_cast<std::int32_t>(static_cast<std::uint32_t>(*v))});
    }
    case OpValueKind::kDouble: {
      auto v = read_double_be(cursor);
      if (!v) return std::unexpected(corrupt());
      return OpValue(ov::Double{*v});
    }
    case OpValueKind::kString: {
      auto v = read_text(cursor);
      if (!v) return std::unexpected(corrupt());
      return OpValue(ov::String<std::string_view>{*v});
    }
    case OpValueKind::kBinary: {
      auto v = read_byte_string(cursor);
      if (!v) return std::unexpected(corrupt());
      return OpValue(ov::Binary<std::span<const std::uint8_t>>{*v});
    }
    case OpValueKind::kContainerRef: {
      auto v = read_uleb(cursor);
      if (!v) return std::unexpected(corrupt());
      return OpValue(ov::ContainerRef{*v});
    }
    case OpValueKind::kNested: {
      auto v = nested();
      if (!v) return std::unexpected(v.error());
      return OpValue(ov::Nested{std::move(*v)});
    }
    case OpValueKind::kStyleOpen: {
      auto info = read_byte(cursor);
      if (!info) return std::unexpected(corrupt());
      auto len = read_uleb(cursor);
      if (!len) return std::unexpected(corrupt());
      auto key = read_uleb(cursor);
      if (!key) return std::unexpected(corrupt());
      auto v = nested();
      if (!v) return std::unexpected(v.error());
      // The key index comes before the value in the bytes but is checked after it; the check must
      // still precede the keys lookup below.
      if (*key >= keys.size()) return std::unexpected(corrupt());
      return OpValue(ov::StyleOpen{*info, static_cast<std::uint32_t>(*len), keys[static_cast<std::size_t>(*key)],
                                   std::move(*v)});
    }
    case OpValueKind::kIndexedTreeMove: {
      ov::IndexedTreeMove m;
      auto target = read_uleb(cursor);
      if (!target) return std::unexpected(corrupt());
      auto flag = read_byte(cursor);
      if (!flag) return std::unexpected(corrupt());
      auto position = read_uleb(cursor);
      if (!position) return std::unexpected(corrupt());
      m.target = *target;
      // Any flag other than 0 means no parent, though write_op_values writes only 0 and 1. No
      // parent index is read then, and m.parent keeps its default.
      m.parent_is_none = *flag != 0;
      m.position = *position;
      if (!m.parent_is_none) {
        auto parent = read_uleb(cursor);
        if (!parent) return std::unexpected(corrupt());
        m.parent = *parent;
      }
      return OpValue(m);
    }
    case OpValueKind::kElementMove: {
      auto from = read_uleb(cursor);
      if (!from) return std::unexpected(corrupt());
      auto peer = read_uleb(cursor);
      if (!peer) return std::unexpected(corrupt());
      auto lamport = read_uleb(cursor);
      if (!lamport) return std::unexpected(corrupt());
      return OpValue(ov::ElementMove{*from, *peer, *lamport});
    }
    case OpValueKind::kElementSet: {
      auto peer = read_uleb(cursor);
      if (!peer) return std::unexpected(corrupt());
      auto lamport = read_uleb(cursor);
      if (!lamport) return std::unexpected(corrupt());
      auto v = nested();
      if (!v) return std::unexpected(v.error());
      return OpValue(ov::ElementSet{*peer, static_cast<Lamport>(*lamport), std::move(*v)});
    }
    case OpValueKind::kIdTreeMove: {
      ov::IdTreeMove m;
      auto peer = read_uleb(cursor);
      if (!peer) return std::unexpected(corrupt());
      auto counter = read_uleb(cursor);
      if (!counter) return std::unexpected(corrupt());
      auto position = read_uleb(cursor);
      if (!position) return std::unexpected(corrupt());
      auto flag = read_byte(cursor);
      if (!flag) return std::unexpected(corrupt());
      m.subject_peer = *peer;
      // Undoes the sign extension of write_counter, so negative counters come back unchanged.
      m.subject_counter = low_counter(*counter);
      m.position = *position;
      // Only a 0 flag is followed by a parent; with any other value m.parent stays unset.
      if (*flag == 0) {
        auto parent_peer = read_uleb(cursor);
        if (!parent_peer) return std::unexpected(corrupt());
        auto parent_counter = read_uleb(cursor);
        if (!parent_counter) return std::unexpected(corrupt());
        m.parent = ov::IdTreeMove::Parent{*parent_peer, low_counter(*parent_counter)};
      }
      return OpValue(m);
    }
  }
  // 17..127: a kind this engine does not know.
  auto data = read_byte_string(cursor);
  // An unknown kind is taken to be a counted byte string, which lets the reader step over it and
  // keep its bytes. The kind is stored without its top bit, and the data borrows from the input.
  if (!data) return std::unexpected(corrupt());
  return OpValue(ov::Opaque<std::span<const std::uint8_t>>{static_cast<std::uint8_t>(code), *data});
}

}  // namespace quib
