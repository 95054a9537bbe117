/*
 * Turns container ids into a byte form and back, and into text. The first byte holds the kind in
 * its low seven bits and marks a root with its high bit; a root's name follows, or else a normal
 * id's peer and counter. write_bytes and from_bytes mirror each other and must change together,
 * along with type_of_bytes, which reads the kind without building a normal id.
 */
#include "engine/common/container_id.h"

#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"

namespace quib {

namespace {
// A Normal id's byte form: kind, peer (8 bytes), counter (4 bytes).
constexpr std::size_t kNormalIdLen = 13;

// The kind's 7 bits in the first byte of the byte form.
std::uint8_t byte_form_code(ContainerType type) {
  // The high bit is taken by the root mark, so larger codes lose theirs. If what is left falls
  // below 5, it is moved up by 16 to stay clear of the codes that ContainerType::unknown refuses:
  // 0x82 becomes 2, then 18, while 0x85 simply becomes 5.
  const std::uint8_t code = type.to_u8();
  if (code < 0x80) return code;
  const auto low = static_cast<std::uint8_t>(code & 0x7F);
  return low < 5 ? static_cast<std::uint8_t>(low + 16) : low;
}
}  // namespace

ContainerType ContainerType::unknown(std::uint8_t code) {
  QUIB_ASSERT_MSG(code >= 5, "no unknown container kind has the code {}", code);
  return ContainerType(Kind::kUnknown, code);
}

// Gives the kind that a reader gets back after a round trip through bytes, which can differ from
// the one written when its code is 0x80 or more.
ContainerType ContainerID::kind_in_byte_form(ContainerType type) { return ContainerType::from_u8(byte_form_code(type)); }

void display_fmt(std::string& s, ContainerType t) {
  switch (t.kind()) {
    case ContainerType::Kind::kText: s += "Text"; return;
    case ContainerType::Kind::kMap: s += "Map"; return;
    case ContainerType::Kind::kList: s += "List"; return;
    case ContainerType::Kind::kMovableList: s += "MovableList"; return;
    case ContainerType::Kind::kTree: s += "Tree"; return;
    case ContainerType::Kind::kUnknown: fmt::format_to(std::back_inserter(s), "Unknown({})", t.to_u8()); return;
  }
}

void debug_fmt(DebugOut& out, ContainerType t) { out.write(display_string(t)); }

ContainerType ContainerID::container_type() const {
  return std::visit([](const auto& v) { return v.type; }, v_);
}

void ContainerID::write_bytes(std::vector<std::uint8_t>& out) const {
  if (const auto* r = as_root()) {
    out.push_back(static_cast<std::uint8_t>(byte_form_code(r->type) | 0x80));
    write_string(out, r->name.as_str());
    return;
  }
  const auto* n = as_normal();
  // Type, then peer and counter little-endian: written whole, as maps of
  // thousands of children have their keys made in one go.
  std::uint8_t bytes[13];
  bytes[0] = byte_form_code(n->type);
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<std::uint8_t>(n->peer >> (8 * i));
  // The counter is shifted as unsigned and cast back in from_bytes, so negative values survive: -1
  // is written as FF FF FF FF.
  auto c = static_cast<std::uint32_t>(n->counter);
  for (int i = 0; i < 4; ++i) bytes[9 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

std::vector<std::uint8_t> ContainerID::to_bytes() const {
  std::vector<std::uint8_t> out;
  // Exactly the size of a normal id; a root with a long name grows the vector.
  out.reserve(13);
  write_bytes(out);
  return out;
}

// Reads an id from the front of the bytes; whatever follows it is ignored. Empty or short input
// gives kUnexpectedEnd.
std::expected<ContainerID, WireError> ContainerID::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(WireError::kUnexpectedEnd);
  std::uint8_t first = bytes[0];
  ContainerType type = ContainerType::from_u8(first & 0x7F);
  if (first & 0x80) {
    ColumnCursor cursor(bytes.subspan(1));
    auto name = cursor.read_bytes();
    if (!name) return std::unexpected(name.error());
    // read_bytes does not look at the content, so the name is checked here before it is used as
    // text.
    if (!is_valid_utf8(*name)) return std::unexpected(WireError::kBadUtf8);
    std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
    return ContainerID::new_root(text, type);
  }
  if (bytes.size() < kNormalIdLen) return std::unexpected(WireError::kUnexpectedEnd);
  PeerID peer = 0;
  for (int i = 0; i < 8; ++i) peer |= static_cast<PeerID>(bytes[1 + i]) << (8 * i);
  std::uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c |= static_cast<std::uint32_t>(bytes[9 + i]) << (8 * i);
  return ContainerID(Normal{peer, static_cast<Counter>(c), type});
}

// Gives nothing for bytes that from_bytes would refuse. A root is parsed in full, since its name
// can be cut short or malformed.
std::optional<ContainerType> ContainerID::type_of_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] & 0x80) {
    auto id = from_bytes(bytes);
    if (!id) return std::nullopt;
    return id->container_type();
  }
  // For a normal id the length is the only thing that can be wrong, so this test is enough. The
  // high bit is clear here, which lets the first byte serve as the kind unmasked.
  if (bytes.size() < kNormalIdLen) return std::nullopt;
  return ContainerType::from_u8(bytes[0]);
}

void display_fmt(std::string& s, const ContainerID& id) {
  if (const auto* r = id.as_root()) {
    // A root named "a" of kind Map reads cid:root-a:Map; the root- prefix sets it apart from a
    // normal id.
    fmt::format_to(std::back_inserter(s), "cid:root-{}:{}", r->name.as_str(), r->type);
    return;
  }
  const auto* n = id.as_normal();
  fmt::format_to(std::back_inserter(s), "cid:{}:{}", n->id(), n->type);
}

void debug_fmt(DebugOut& out, const ContainerID& id) {
  std::string s;
  if (const auto* r = id.as_root()) {
    fmt::format_to(std::back_inserter(s), "Root(\"{}\" {})", r->name.as_str(), r->type);
  } else {
    const auto* n = id.as_normal();
    fmt::format_to(std::back_inserter(s), "Normal({} {})", n->type, n->id());
  }
  out.write(s);
}

}  // namespace quib
