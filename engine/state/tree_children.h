// The ordered children of one tree parent.
//
// Children are ordered by their NodePosition: the position bytes (a proper
// prefix first), then the Lamport time and then the peer of the op that
// placed the child. Two children of one parent never share a NodePosition
// when the ops that placed them are distinct; should stored data or a peer
// give two equal ones anyway, the child id breaks the tie, so the order is
// total and the same on every peer.
//
// A list starts small (a sorted vector, binary search on insert, a scan for
// index_of) and switches once, when a 17th child arrives, to a B-tree that
// counts its children, with a map from child id to leaf, so that indexes
// and inserts stay logarithmic under wide parents. It never switches back.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/debug.h"
#include "engine/common/fractional_index.h"
#include "engine/common/id.h"

namespace quib {

// The sort key of a child among its siblings.
struct NodePosition {
  FractionalIndex position;
  IdLp idlp;  // the op that last placed the node

  friend bool operator==(const NodePosition&, const NodePosition&) = default;
  friend std::strong_ordering operator<=>(const NodePosition& a, const NodePosition& b) {
    if (auto c = a.position <=> b.position; c != 0) return c;
    return a.idlp <=> b.idlp;
  }
};

inline void debug_fmt(DebugOut& out, const NodePosition& p) {
  DebugStruct(out, "NodePosition").field("position", p.position).field("idlp", p.idlp).finish();
}

// A child: its key and its id.
struct TreeChild {
  NodePosition key;
  TreeID id;

  // By key, then by id (see the header comment).
  friend std::strong_ordering operator<=>(const TreeChild& a, const TreeChild& b) {
    if (auto c = a.key <=> b.key; c != 0) return c;
    return a.id <=> b.id;
  }
  friend bool operator==(const TreeChild& a, const TreeChild& b) { return a.key == b.key && a.id == b.id; }
};

// What the children's B-tree keeps per subtree: its smallest and its
// largest child (none for no children) and the number of children.
struct TreeChildrenCache {
  std::optional<std::pair<std::shared_ptr<const TreeChild>, std::shared_ptr<const TreeChild>>> range;
  std::uint64_t len = 0;
};

// Cache { range: Some(NodePosition { .. }..NodePosition { .. }), len: 2 },
// or range: None.
void debug_fmt(DebugOut& out, const TreeChildrenCache& c);

class TreeNodeChildren {
 public:
  // The most children the small form holds.
  static constexpr std::size_t kMaxSmall = 16;

  TreeNodeChildren();
  ~TreeNodeChildren();
  TreeNodeChildren(TreeNodeChildren&&) noexcept;
  TreeNodeChildren& operator=(TreeNodeChildren&&) noexcept;
  TreeNodeChildren(const TreeNodeChildren&) = delete;
  TreeNodeChildren& operator=(const TreeNodeChildren&) = delete;

  std::size_t len() const;
  bool empty() const { return len() == 0; }
  bool is_tree_form() const { return tree_ != nullptr; }

  // The child at `index`; null past the end. The pointer lives until the
  // list next changes.
  const TreeChild* get_elem_at(std::size_t index) const;
  // The place of `id` among the children; none when it is not one of them.
  std::optional<std::size_t> index_of(const TreeID& id) const;
  // Inserts in order. Requires: `id` is not a child yet.
  void insert_child(NodePosition key, TreeID id);
  // Appends a child. Requires: it sorts after the last child (the process
  // stops otherwise); callers check stored data first with last().
  void push_child(NodePosition key, TreeID id);
  // Removes `id` when it is a child.
  void delete_child(const TreeID& id);
  // The last child; null when there is none.
  const TreeChild* last() const;

  // Calls f(const TreeChild&) for every child in order.
  template <class F>
  void for_each(F&& f) const {
    if (!tree_) {
      for (const TreeChild& c : small_) f(c);
      return;
    }
    for_each_tree([&](const TreeChild& c) { f(c); });
  }
  // The children in order.
  std::vector<TreeChild> to_vec() const;

 private:
  class Tree;
  void for_each_tree(const std::function<void(const TreeChild&)>& f) const;
  void convert_to_tree();

  std::vector<TreeChild> small_;
  std::unique_ptr<Tree> tree_;
};

}  // namespace quib
