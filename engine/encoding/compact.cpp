#include "engine/encoding/compact.h"

#include "engine/common/assert.h"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "engine/common/leb128.h"

namespace quib {

std::string_view compact_error_message(CompactError e) {
  switch (e) {
    case CompactError::kUnexpectedEnd: return "Hit the end of buffer, expected more data";
    case CompactError::kBadVarint: return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case CompactError::kBadBool: return "Found a bool that wasn't 0 or 1";
    case CompactError::kBadUtf8: return "Tried to parse invalid utf-8";
    case CompactError::kBadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case CompactError::kEncodeCustom: return "Serialization error raised while writing a record";
    case CompactError::kDecodeCustom: return "Deserialization error raised while reading a record";
  }
  return "unknown compact error";
}

namespace {

enum ValueIndex : std::uint32_t {
  kNull = 0,
  kBool = 1,
  kDouble = 2,
  kI64 = 3,
  kString = 4,
  kList = 5,
  kMap = 6,
  kContainer = 7,
  kBinary = 8,
};

template <class T>
CompactResult<T> wire(std::expected<T, WireError> r) {
  if (!r) return std::unexpected(to_compact_error(r.error()));
  return std::move(*r);
}

void write_double_le(std::vector<std::uint8_t>& out, double d) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

CompactResult<double> read_double_le(ColumnCursor& reader) {
  auto bytes = reader.take_bytes(8);
  if (!bytes) return std::unexpected(CompactError::kUnexpectedEnd);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

void write_map_entries(std::vector<std::uint8_t>& out, const QuibValueMap& map);

void write_value(std::vector<std::uint8_t>& out, const QuibValue& v) {
  switch (v.kind()) {
    case QuibValue::Kind::kNull:
      write_varint_u32(out, kNull);
      return;
    case QuibValue::Kind::kBool:
      write_varint_u32(out, kBool);
      out.push_back(*v.as_bool() ? 1 : 0);
      return;
    case QuibValue::Kind::kDouble:
      write_varint_u32(out, kDouble);
      write_double_le(out, *v.as_double());
      return;
    case QuibValue::Kind::kI64:
      write_varint_u32(out, kI64);
      write_zigzag_i64(out, *v.as_i64());
      return;
    case QuibValue::Kind::kString:
      write_varint_u32(out, kString);
      write_string(out, v.as_string()->view());
      return;
    case QuibValue::Kind::kList: {
      write_varint_u32(out, kList);
      const QuibValueList& items = v.as_list()->get();
      write_varint_u64(out, items.size());
      for (const QuibValue& item : items) write_value(out, item);
      return;
    }
    case QuibValue::Kind::kMap:
      write_varint_u32(out, kMap);
      write_map_entries(out, v.as_map()->get());
      return;
    case QuibValue::Kind::kContainer:
      write_varint_u32(out, kContainer);
      serialize_container_id(out, *v.as_container());
      return;
    case QuibValue::Kind::kBinary:
      write_varint_u32(out, kBinary);
      write_bytes(out, v.as_binary()->get());
      return;
  }
}

void write_map_entries(std::vector<std::uint8_t>& out, const QuibValueMap& map) {
  write_varint_u64(out, map.size());
  for (const auto& [key, value] : map) {
    write_string(out, key);
    write_value(out, value);
  }
}

// A list or map whose items are still being read.
struct OpenCollection {
  bool is_map = false;
  std::uint64_t left = 0;
  QuibValueList items;
  QuibValueMap entries;
  std::string key;  // the key of the map entry being read
};

// Reads the payload of the scalar of variant `index` into `view`, borrowed
// from the reader's bytes. False for the index of a list or map, whose
// items the callers read their own way.
CompactResult<bool> read_scalar(ColumnCursor& reader, std::uint32_t index, ValueView& view) {
  view.container.reset();
  switch (index) {
    case kNull:
      view.kind = QuibValue::Kind::kNull;
      return true;
    case kBool: {
      auto b = wire(reader.read_u8());
      if (!b) return std::unexpected(b.error());
      if (*b > 1) return std::unexpected(CompactError::kBadBool);
      view.kind = QuibValue::Kind::kBool;
      view.boolean = *b == 1;
      return true;
    }
    case kDouble: {
      auto d = read_double_le(reader);
      if (!d) return std::unexpected(d.error());
      view.kind = QuibValue::Kind::kDouble;
      view.number = *d;
      return true;
    }
    case kI64: {
      auto i = wire(reader.read_zigzag_i64());
      if (!i) return std::unexpected(i.error());
      view.kind = QuibValue::Kind::kI64;
      view.integer = *i;
      return true;
    }
    case kString: {
      auto text = wire(reader.read_str());
      if (!text) return std::unexpected(text.error());
      view.kind = QuibValue::Kind::kString;
      view.text = *text;
      return true;
    }
    case kBinary: {
      auto b = wire(reader.read_bytes());
      if (!b) return std::unexpected(b.error());
      view.kind = QuibValue::Kind::kBinary;
      view.binary = *b;
      return true;
    }
    case kContainer: {
      auto id = deserialize_container_id(reader);
      if (!id) return std::unexpected(id.error());
      view.kind = QuibValue::Kind::kContainer;
      view.container = std::move(*id);
      return true;
    }
    case kList:
    case kMap:
      return false;
    default:
      return std::unexpected(CompactError::kDecodeCustom);
  }
}

// Reads the variant index and, for a scalar, its payload. A list or map
// header pushes an open collection instead (or gives the empty value when
// it claims no items).
CompactResult<std::optional<QuibValue>> read_value_head(ColumnCursor& reader, std::vector<OpenCollection>& stack) {
  auto index = wire(reader.read_varint_u32());
  if (!index) return std::unexpected(index.error());
  ValueView scalar;
  auto is_scalar = read_scalar(reader, *index, scalar);
  if (!is_scalar) return std::unexpected(is_scalar.error());
  if (*is_scalar) return std::optional<QuibValue>(scalar.to_value());
  bool is_map = *index == kMap;
  auto n = wire(reader.read_varint());
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    return std::optional<QuibValue>(is_map ? QuibValue::from_map(QuibValueMap{}) : QuibValue::from_list(QuibValueList{}));
  }
  if (stack.size() >= kMaxValueDepth) return std::unexpected(CompactError::kDecodeCustom);
  OpenCollection& c = stack.emplace_back();
  c.is_map = is_map;
  c.left = *n;
  if (is_map) {
    c.entries.reserve(*n > reader.remaining() ? 0 : std::min<std::uint64_t>(*n, 26214));
  } else {
    c.items.reserve(compact_seq_reserve<QuibValue>(*n, reader.remaining()));
  }
  return std::optional<QuibValue>{};
}

}  // namespace

void serialize_value(std::vector<std::uint8_t>& out, const QuibValue& value) { write_value(out, value); }

CompactResult<QuibValue> deserialize_value(ColumnCursor& reader) {
  std::vector<OpenCollection> stack;
  while (true) {
    if (!stack.empty() && stack.back().is_map) {
      auto key = wire(reader.read_string());
      if (!key) return std::unexpected(key.error());
      stack.back().key = std::move(*key);
    }
    auto head = read_value_head(reader, stack);
    if (!head) return std::unexpected(head.error());
    if (!*head) continue;  // a collection opened; read its first item
    QuibValue v = std::move(**head);
    // Hand the finished value to the collection on top, closing every
    // collection that it completes.
    while (true) {
      if (stack.empty()) return v;
      OpenCollection& top = stack.back();
      if (top.is_map) {
        top.entries.insert_or_assign(std::move(top.key), std::move(v));
      } else {
        top.items.push_back(std::move(v));
      }
      if (--top.left > 0) break;
      v = top.is_map ? QuibValue::from_map(std::move(top.entries)) : QuibValue::from_list(std::move(top.items));
      stack.pop_back();
    }
  }
}

void serialize_map(std::vector<std::uint8_t>& out, const QuibValueMap& map) { write_map_entries(out, map); }

CompactResult<QuibValueMap> decode_value_map(ColumnCursor& reader) {
  auto n = wire(reader.read_varint());
  if (!n) return std::unexpected(n.error());
  QuibValueMap map;
  map.reserve(*n > reader.remaining() ? 0 : std::min<std::uint64_t>(*n, 26214));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = wire(reader.read_string());
    if (!key) return std::unexpected(key.error());
    auto value = deserialize_value(reader);
    if (!value) return std::unexpected(value.error());
    map.insert_or_assign(std::move(*key), std::move(*value));
  }
  return map;
}

CompactResult<void> visit_value_map(ColumnCursor& reader,
                                    const std::function<void(std::string_view, const ValueView&)>& visit) {
  return visit_value_map_where(reader, {}, visit);
}

namespace {

// Whether `bytes` is UTF-8. Most texts (keys above all) are short and
// plain ASCII, which a few word reads show (the last overlapping the one
// before it); the rest go through the full check.
inline bool is_text(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t any = 0;
  if (n >= 8) {
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, bytes + i, 8);
      any |= word;
    }
    std::memcpy(&word, bytes + n - 8, 8);
    any |= word;
  } else {
    for (std::size_t i = 0; i < n; ++i) any |= bytes[i];
  }
  return (any & 0x8080808080808080ull) == 0 || is_valid_utf8(std::span(bytes, n));
}

// A LEB128 value as ColumnCursor reads it: at most `max_bytes` bytes, the
// last of them at most `last_max`; false where the cursor would fail.
// Inline, for the scans that read one per entry of a large map.
template <class U>
bool read_leb_at(const std::uint8_t*& p, const std::uint8_t* end, int max_bytes, std::uint8_t last_max, U& out) {
  U value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (p == end) return false;
    const std::uint8_t b = *p++;
    if (i == max_bytes - 1) {
      if (b > last_max) return false;
      out = value | static_cast<U>(b) << (7 * i);
      return true;
    }
    value |= static_cast<U>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  return false;
}

// A normal container id at `p` (its form, peer, zigzag counter and kind),
// read as deserialize_container_id reads one when it succeeds, and `p`
// moved past it; false for any other form and for bytes that do not
// decode, which the full reader then reads, failing as it always has.
[[gnu::always_inline]] inline std::optional<ContainerID::Normal> read_normal_id_at(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint32_t form = 0;
  std::uint64_t peer = 0;
  std::uint32_t counter = 0;
  if (!read_leb_at(p, end, 5, 0x0F, form) || form != 1 || !read_leb_at(p, end, 10, 0x01, peer) ||
      !read_leb_at(p, end, 5, 0x0F, counter) || p == end) {
    return std::nullopt;
  }
  // The known kinds are read here; the rest through the full table.
  static constexpr ContainerType kKnown[] = {ContainerType::Text, ContainerType::Map, ContainerType::List,
                                             ContainerType::MovableList, ContainerType::Tree};
  const std::uint8_t kind_byte = *p++;
  if (kind_byte < std::size(kKnown)) return ContainerID::Normal{peer, zigzag_decode32(counter), kKnown[kind_byte]};
  return ContainerID::Normal{peer, zigzag_decode32(counter), container_type_from_compact_byte(kind_byte)};
}

// The entry at `at` when it has the form nearly every entry of a stored map
// has: a key and a text, null or child container value, the key and text
// each of under 128 bytes, valid throughout. Sets `key` and `value` and gives the entry's length; 0 for
// any other entry (one longer, of another kind, or malformed), which the
// full reader then reads from the same place, failing as it always has.
inline std::size_t read_short_entry(std::span<const std::uint8_t> at, std::string_view& key, ValueView& value) {
  const std::uint8_t* p = at.data();
  const std::size_t size = at.size();
  if (size < 2 || p[0] >= 0x80) return 0;
  const std::size_t key_len = p[0];
  std::size_t pos = 1 + key_len;
  if (pos >= size || !is_text(p + 1, key_len)) return 0;
  const std::uint8_t index = p[pos++];
  if (index == kNull) {
    value.kind = QuibValue::Kind::kNull;
  } else if (index == kString) {
    if (pos >= size || p[pos] >= 0x80) return 0;
    const std::size_t text_len = p[pos++];
    if (text_len > size - pos || !is_text(p + pos, text_len)) return 0;
    value.kind = QuibValue::Kind::kString;
    value.text = std::string_view(reinterpret_cast<const char*>(p + pos), text_len);
    pos += text_len;
  } else if (index == kContainer) {
    const std::uint8_t* id_at = p + pos;
    const std::optional<ContainerID::Normal> id = read_normal_id_at(id_at, p + size);
    if (!id) return 0;
    pos = static_cast<std::size_t>(id_at - p);
    value.kind = QuibValue::Kind::kContainer;
    value.container.emplace(*id);
    key = std::string_view(reinterpret_cast<const char*>(p + 1), key_len);
    return pos;
  } else {
    return 0;
  }
  value.container.reset();
  key = std::string_view(reinterpret_cast<const char*>(p + 1), key_len);
  return pos;
}

}  // namespace

CompactResult<void> visit_value_map_where(ColumnCursor& reader, const std::function<bool(std::string_view)>& wanted,
                                          const std::function<void(std::string_view, const ValueView&)>& visit) {
  auto n = wire(reader.read_varint());
  if (!n) return std::unexpected(n.error());
  ValueView value;
  for (std::uint64_t i = 0; i < *n; ++i) {
    // The short entries are read straight from the bytes, a run at a time,
    // and the cursor moved past the run once.
    std::span<const std::uint8_t> rest = reader.rest();
    std::size_t run = 0;
    for (; i < *n; ++i) {
      std::string_view short_key;
      const std::size_t len = read_short_entry(rest.subspan(run), short_key, value);
      if (len == 0) break;
      run += len;
      if (!wanted || wanted(short_key)) visit(short_key, value);
    }
    if (run > 0) {
      const bool moved = reader.take_bytes(run).has_value();
      QUIB_ASSERT_MSG(moved, "a run of short map entries lies within the bytes they were read from");
    }
    if (i == *n) break;
    auto key = wire(reader.read_str());
    if (!key) return std::unexpected(key.error());
    ColumnCursor nested_reader(reader.rest());
    const std::size_t start = reader.position();
    auto index = wire(reader.read_varint_u32());
    if (!index) return std::unexpected(index.error());
    const bool take = !wanted || wanted(*key);
    if (!take && *index == kContainer) {
      // The one value kind that costs to make; the rest are views already.
      if (auto skipped = skip_container_id(reader); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    auto is_scalar = read_scalar(reader, *index, value);
    if (!is_scalar) return std::unexpected(is_scalar.error());
    if (!*is_scalar) {
      // A nested list or map goes through the full reader from its index.
      auto nested = deserialize_value(nested_reader);
      if (!nested) return std::unexpected(nested.error());
      if (!reader.take_bytes(nested_reader.position() - (reader.position() - start))) {
        return std::unexpected(CompactError::kDecodeCustom);
      }
      value.kind = nested->kind();
      value.nested = std::move(*nested);
    }
    if (take) visit(*key, value);
  }
  return {};
}

std::uint8_t compact_kind_byte(ContainerType type) {
  if (type.is_unknown()) return type.to_u8();
  return static_cast<std::uint8_t>(type.kind());
}

ContainerType container_type_from_compact_byte(std::uint8_t b) {
  switch (b) {
    case 0: return ContainerType::Text;
    case 1: return ContainerType::Map;
    case 2: return ContainerType::List;
    case 3: return ContainerType::MovableList;
    case 4: return ContainerType::Tree;
    default: return ContainerType::from_u8(b);  // Unknown(b), whatever the byte
  }
}

void serialize_container_id(std::vector<std::uint8_t>& out, const ContainerID& id) {
  if (const auto* r = id.as_root()) {
    write_varint_u32(out, 0);
    write_string(out, r->name.as_str());
    out.push_back(compact_kind_byte(r->type));
    return;
  }
  const auto* n = id.as_normal();
  write_varint_u32(out, 1);
  write_varint_u64(out, n->peer);
  write_zigzag_i32(out, n->counter);
  out.push_back(compact_kind_byte(n->type));
}

namespace {

CompactResult<ContainerType> read_kind_byte(ColumnCursor& reader) {
  auto b = wire(reader.read_u8());
  if (!b) return std::unexpected(b.error());
  return container_type_from_compact_byte(*b);
}

}  // namespace

CompactResult<ContainerID> deserialize_container_id(ColumnCursor& reader) {
  auto index = wire(reader.read_varint_u32());
  if (!index) return std::unexpected(index.error());
  if (*index == 0) {
    auto name = read_interned_string(reader);
    if (!name) return std::unexpected(name.error());
    auto type = read_kind_byte(reader);
    if (!type) return std::unexpected(type.error());
    return ContainerID(ContainerID::Root{std::move(*name), *type});
  }
  if (*index == 1) {
    auto peer = wire(reader.read_varint());
    if (!peer) return std::unexpected(peer.error());
    auto counter = wire(reader.read_zigzag_i32());
    if (!counter) return std::unexpected(counter.error());
    auto type = read_kind_byte(reader);
    if (!type) return std::unexpected(type.error());
    return ContainerID(ContainerID::Normal{*peer, *counter, *type});
  }
  return std::unexpected(CompactError::kDecodeCustom);
}

bool value_is_container(std::span<const std::uint8_t> bytes, const ContainerID& id) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  std::uint32_t index = 0;
  if (!read_leb_at(p, end, 5, 0x0F, index) || index != kContainer) return false;
  const ContainerID::Normal* normal = id.as_normal();
  if (normal == nullptr) {
    // Root ids are rare as values: the full reader compares them.
    ColumnCursor reader(bytes.subspan(static_cast<std::size_t>(p - bytes.data())));
    auto held = deserialize_container_id(reader);
    return held && *held == id;
  }
  const std::optional<ContainerID::Normal> held = read_normal_id_at(p, end);
  return held && *held == *normal;
}

CompactResult<void> skip_container_id(ColumnCursor& reader) {
  {
    // A normal id, which every child of a map is, read inline: a lookup in
    // a large map skips one per entry. Anything else, and bytes that do
    // not decode, take the reader's path below, which gives the error.
    const std::span<const std::uint8_t> rest = reader.rest();
    const std::uint8_t* p = rest.data();
    const std::uint8_t* end = p + rest.size();
    if (read_normal_id_at(p, end) && reader.take_bytes(static_cast<std::size_t>(p - rest.data()))) return {};
  }
  auto index = wire(reader.read_varint_u32());
  if (!index) return std::unexpected(index.error());
  if (*index == 0) {
    auto name = wire(reader.read_bytes());
    if (!name) return std::unexpected(name.error());
    if (!is_valid_utf8(*name)) return std::unexpected(CompactError::kBadUtf8);
  } else if (*index == 1) {
    auto peer = wire(reader.read_varint());
    if (!peer) return std::unexpected(peer.error());
    auto counter = wire(reader.read_zigzag_i32());
    if (!counter) return std::unexpected(counter.error());
  } else {
    return std::unexpected(CompactError::kDecodeCustom);
  }
  auto type = read_kind_byte(reader);
  if (!type) return std::unexpected(type.error());
  return {};
}

void serialize_id(std::vector<std::uint8_t>& out, ID id) {
  write_varint_u64(out, id.peer);
  write_zigzag_i32(out, id.counter);
}

CompactResult<ID> deserialize_id(ColumnCursor& reader) {
  auto peer = wire(reader.read_varint());
  if (!peer) return std::unexpected(peer.error());
  auto counter = wire(reader.read_zigzag_i32());
  if (!counter) return std::unexpected(counter.error());
  return ID(*peer, *counter);
}

void serialize_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) { write_bytes(out, bytes); }

void serialize_interned_string(std::vector<std::uint8_t>& out, const InternalString& s) { write_string(out, s.as_str()); }

CompactResult<InternalString> read_interned_string(ColumnCursor& reader) {
  auto bytes = wire(reader.read_bytes());
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return std::unexpected(CompactError::kBadUtf8);
  return InternalString(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace quib
