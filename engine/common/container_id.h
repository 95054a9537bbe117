// Container kinds and container ids.
//
// A document is a forest of containers. A root container is named by the
// application and exists in every document without being created; every other
// container is created by an op and is known by that op's ID.
//
// Byte form (the container store's key; how ids travel inside encodings):
//   Normal, 13 bytes: type code (bit 7 clear), peer u64 LE, counter i32 LE.
//   Root, 2+ bytes:   type code | 0x80, name length (LEB128), name (UTF-8).
// Text forms: Display "cid:root-tasks:Map" / "cid:5@42:List";
// diagnostic Root("tasks" Map) / Normal(List 5@42). Names are not escaped.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/leb128.h"

namespace quib {

class QuibValue;

// The kind of a container. Type codes: Map 0, List 1, Text 2, Tree 3,
// MovableList 4; any other code is a kind this engine does not know,
// carried along as Unknown(code) so a newer peer's data travels unchanged.
class ContainerType {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t { kText, kMap, kList, kMovableList, kTree, kUnknown };

  static const ContainerType Text;
  static const ContainerType Map;
  static const ContainerType List;
  static const ContainerType MovableList;
  static const ContainerType Tree;
  // Requires: code >= 5.
  static ContainerType unknown(std::uint8_t code);

  // The type for a type code: 0..4 the known kinds, any other Unknown(code).
  // Forms that give the kind a whole byte read it with this; the byte form
  // of a ContainerID has only 7 bits for it (see ContainerID::to_bytes).
  static constexpr ContainerType from_u8(std::uint8_t code);

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_unknown() const { return kind_ == Kind::kUnknown; }
  // The type code (the unknown kind's own code for Unknown).
  constexpr std::uint8_t to_u8() const;
  // The empty value of this kind: "" for Text, {} for Map, [] for List,
  // MovableList and Tree; Null for an unknown kind (it has no state to
  // read). Defined with the values (engine/common/value.h).
  QuibValue default_value() const;

  friend constexpr bool operator==(const ContainerType&, const ContainerType&) = default;

 private:
  constexpr ContainerType(Kind k, std::uint8_t code) : kind_(k), code_(code) {}
  Kind kind_;
  std::uint8_t code_;  // the type code
};

inline constexpr ContainerType ContainerType::Text{Kind::kText, 2};
inline constexpr ContainerType ContainerType::Map{Kind::kMap, 0};
inline constexpr ContainerType ContainerType::List{Kind::kList, 1};
inline constexpr ContainerType ContainerType::MovableList{Kind::kMovableList, 4};
inline constexpr ContainerType ContainerType::Tree{Kind::kTree, 3};

constexpr std::uint8_t ContainerType::to_u8() const { return code_; }

constexpr ContainerType ContainerType::from_u8(std::uint8_t code) {
  switch (code) {
    case 0: return Map;
    case 1: return List;
    case 2: return Text;
    case 3: return Tree;
    case 4: return MovableList;
    default: return ContainerType(Kind::kUnknown, code);
  }
}

// "Text", "Map", "List", "MovableList", "Tree", "Unknown(7)"; the
// diagnostic form is the same text.
void display_fmt(std::string& s, ContainerType t);
void debug_fmt(DebugOut& out, ContainerType t);

class ContainerID {
 public:
  struct Root {
    InternalString name;
    ContainerType type;
    friend bool operator==(const Root&, const Root&) = default;
  };
  struct Normal {
    PeerID peer;
    Counter counter;
    ContainerType type;
    friend bool operator==(const Normal&, const Normal&) = default;
    ID id() const { return ID(peer, counter); }
  };

  ContainerID(Root r) : v_(std::move(r)) {}
  ContainerID(Normal n) : v_(n) {}

  // A root id; names of at most 7 bytes are held inline, longer ones
  // interned.
  static ContainerID new_root(std::string_view name, ContainerType type) {
    return ContainerID(Root{InternalString(name), type});
  }
  // The id of the container created by op `id`.
  static ContainerID new_normal(ID id, ContainerType type) {
    return ContainerID(Normal{id.peer, id.counter, type});
  }

  bool is_root() const { return std::holds_alternative<Root>(v_); }
  bool is_normal() const { return std::holds_alternative<Normal>(v_); }
  const Root* as_root() const { return std::get_if<Root>(&v_); }
  const Normal* as_normal() const { return std::get_if<Normal>(&v_); }
  const std::variant<Root, Normal>& variant() const { return v_; }
  ContainerType container_type() const;

  // The byte form, appended to `out` or as a new vector. Its first byte
  // gives the kind 7 bits beside the root flag: an unknown kind of 128 or
  // more is written as its low 7 bits, and as 16..20 where those would read
  // as a known kind (as the container index keeps it), so the key never
  // reads back as a root for a normal id or as a known kind.
  void write_bytes(std::vector<std::uint8_t>& out) const;
  // The kind an id of kind `type` reads back with from its byte form.
  static ContainerType kind_in_byte_form(ContainerType type);
  std::vector<std::uint8_t> to_bytes() const;
  // Reads the byte form; bytes after the id are ignored. Fails with
  // kUnexpectedEnd (empty input, a Normal id of fewer than 13 bytes, a root
  // name that runs past the end), kBadVarint (a name length over 64 bits) or
  // kBadUtf8 (a name that is not UTF-8). Never reads past `bytes`.
  static std::expected<ContainerID, WireError> from_bytes(std::span<const std::uint8_t> bytes);
  // The kind of the id whose byte form `bytes` is, none where from_bytes
  // fails. A Normal id's kind is its first byte, so only a root's id is
  // read whole.
  static std::optional<ContainerType> type_of_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const ContainerID&, const ContainerID&) = default;

 private:
  std::variant<Root, Normal> v_;
};

void display_fmt(std::string& s, const ContainerID& id);
void debug_fmt(DebugOut& out, const ContainerID& id);

}  // namespace quib

template <>
struct std::hash<quib::ContainerType> {
  std::size_t operator()(quib::ContainerType t) const noexcept { return quib::hash_mix(t.to_u8()); }
};

template <>
struct std::hash<quib::ContainerID> {
  std::size_t operator()(const quib::ContainerID& id) const noexcept {
    if (const auto* r = id.as_root()) {
      return std::hash<std::string_view>{}(r->name.as_str()) ^ quib::hash_mix(0x100 | r->type.to_u8());
    }
    const auto* n = id.as_normal();
    return quib::hash_mix(n->peer ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(n->counter)) << 20) ^
                          (static_cast<std::uint64_t>(n->type.to_u8()) << 56));
  }
};

QUIB_FMT_DEBUG(quib::ContainerType);
QUIB_FMT_DEBUG(quib::ContainerID);
