// Where a tree node hangs: under another node, at the top level, under the
// virtual root of deleted nodes, or (never stored) nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "engine/common/debug.h"
#include "engine/common/id.h"

namespace quib {

class TreeParent {
 public:
  struct Root {
    friend bool operator==(Root, Root) = default;
  };
  struct Deleted {
    friend bool operator==(Deleted, Deleted) = default;
  };
  struct Unexist {
    friend bool operator==(Unexist, Unexist) = default;
  };
  using Variant = std::variant<TreeID, Root, Deleted, Unexist>;

  TreeParent() : v_(Root{}) {}
  template <class V>
    requires std::is_constructible_v<Variant, V>
  TreeParent(V v) : v_(std::move(v)) {}

  // The parent an op or a snapshot names: none is the root, the deleted-root
  // id the deleted area, any other id that node.
  static TreeParent from_tree_id(std::optional<TreeID> id) {
    if (!id) return Root{};
    if (id->is_delete_root()) return Deleted{};
    return *id;
  }

  const TreeID* node() const { return std::get_if<TreeID>(&v_); }
  bool is_root() const { return std::holds_alternative<Root>(v_); }
  bool is_deleted() const { return std::holds_alternative<Deleted>(v_); }
  const Variant& variant() const { return v_; }
  friend bool operator==(const TreeParent&, const TreeParent&) = default;

 private:
  Variant v_;
};

inline void debug_fmt(DebugOut& out, const TreeParent& p) {
  if (const TreeID* id = p.node()) {
    DebugTuple(out, "Node").field(*id).finish();
  } else if (p.is_root()) {
    out.write("Root");
  } else if (p.is_deleted()) {
    out.write("Deleted");
  } else {
    out.write("Unexist");
  }
}

}  // namespace quib

template <>
struct std::hash<quib::TreeParent> {
  std::size_t operator()(const quib::TreeParent& p) const noexcept {
    if (const quib::TreeID* id = p.node()) return std::hash<quib::TreeID>{}(*id);
    return p.variant().index() * 0x9E3779B97F4A7C15ull;
  }
};
