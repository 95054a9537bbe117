// A full check of a BTree's invariants, for tests and debugging of the
// element kinds built on it. It walks the whole tree, so it costs O(n).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/btree/btree.h"

namespace quib {

struct BTreeCheckOptions {
  // The fewest children a node other than the root may hold, unless it is
  // its parent's only child. Splits ahead of an insertion leave halves of
  // 5; bulk builds and drains may leave any count down to 1.
  std::size_t min_children = 5;
  // The most children any node may hold between operations.
  std::size_t max_children = kMaxChildren - 1;
};

// The first broken invariant, described; none when the tree is sound:
// all leaves at one depth and the children of a node all leaves or all
// internal nodes, parent and slot links right, every cache (and the total)
// equal to a recomputation, child counts within the options, no node or leaf
// in the arenas that the root does not reach.
template <BTreeElementKind K>
std::optional<std::string> check_btree(const BTree<K>& tree, BTreeCheckOptions options = {}) {
  using Tree = BTree<K>;
  using Ops = typename Tree::Ops;
  using Cache = typename Tree::Cache;
  auto same = [](const Cache& a, const Cache& b) {
    if constexpr (requires { a == b; }) {
      return static_cast<bool>(a == b);
    } else {
      return true;
    }
  };
  struct Item {
    Index node;
    std::size_t depth;
  };
  std::optional<std::size_t> leaf_depth;
  std::size_t internal_seen = 0;
  std::size_t leaves_seen = 0;
  const Index root = tree.root().unwrap_internal();
  const auto* root_node = tree.get_internal(root);
  if (!root_node) return "the root is not live";
  if (root_node->parent) return "the root has a parent";
  std::vector<Item> work{{root, 0}};
  while (!work.empty()) {
    Item item = work.back();
    work.pop_back();
    const auto* node = tree.get_internal(item.node);
    if (!node) return fmt::format("internal node {:?} is not live", item.node);
    ++internal_seen;
    const std::size_t count = node->children.size();
    const bool is_root = item.node == root;
    if (count > options.max_children) return fmt::format("node {:?} holds {} children", item.node, count);
    if (!is_root) {
      if (count == 0) return fmt::format("node {:?} below the root has no children", item.node);
      const auto* parent = tree.get_internal(*node->parent);
      const bool only_child = parent && parent->children.size() == 1;
      if (count < options.min_children && !only_child) {
        return fmt::format("node {:?} holds only {} children", item.node, count);
      }
    }
    bool any_leaf = false;
    bool any_internal = false;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& child = node->children[i];
      if (child.index.is_leaf()) {
        any_leaf = true;
        const auto* l = tree.get_leaf(child.index.unwrap_leaf_index());
        if (!l) return fmt::format("leaf {:?} of node {:?} is not live", child.index.index, item.node);
        ++leaves_seen;
        if (!(l->parent == item.node)) return fmt::format("leaf {:?} names the wrong parent", child.index.index);
        if (!same(child.cache, Ops::element_cache(l->elem))) {
          return fmt::format("the cache of leaf {:?} differs from its element's", child.index.index);
        }
        if (leaf_depth && *leaf_depth != item.depth + 1) return "leaves lie at different depths";
        leaf_depth = item.depth + 1;
      } else {
        any_internal = true;
        const auto* c = tree.get_internal(child.index.index);
        if (!c) return fmt::format("child {:?} of node {:?} is not live", child.index.index, item.node);
        if (!c->parent || !(*c->parent == item.node)) {
          return fmt::format("node {:?} names the wrong parent", child.index.index);
        }
        if (c->slot_in_parent != i) {
          return fmt::format("node {:?} sits at {} but names slot {}", child.index.index, i, c->slot_in_parent);
        }
        if (!same(child.cache, Ops::sum_caches(c->children.span()))) {
          return fmt::format("the cache of node {:?} differs from the sum of its children", child.index.index);
        }
        if (item.depth + 1 >= kMaxDepth) return "the tree is deeper than its paths can describe";
        work.push_back(Item{child.index.index, item.depth + 1});
      }
    }
    if (any_leaf && any_internal) return fmt::format("node {:?} mixes leaves and internal nodes", item.node);
  }
  if (!same(tree.total_cache(), Ops::sum_caches(root_node->children.span()))) {
    return "the total cache differs from the sum of the root's children";
  }
  if (internal_seen != tree.internal_node_count()) {
    return fmt::format("{} internal nodes are live but {} are reachable", tree.internal_node_count(), internal_seen);
  }
  if (leaves_seen != tree.leaf_count()) {
    return fmt::format("{} leaves are live but {} are reachable", tree.leaf_count(), leaves_seen);
  }
  return std::nullopt;
}

}  // namespace quib
