// Finders: how a query descends a BTree.
//
// A query (BTree::query) walks from the root to one leaf. At every internal
// node it hands the node's children to the finder's find_child, which picks
// the child to descend into; at the leaf it hands the element to
// find_in_element, which places the target inside it. The tree itself never
// interprets caches: what a position means lives in the finder, and each
// element kind's own finders live with that kind. A finder is a value made
// from the caller's target; the query takes it by reference, so the caller
// reads whatever it gathered on the way down afterwards.
//
// A finder for element kind K provides:
//   ChildChoice find_child(std::span<const Child<K>> children);
//       children is never empty; the index must be below its size
//   ElementChoice find_in_element(const typename K::Elem& elem);
//
// Position finders compare a remaining offset against each child's length
// strictly (find_child_by_len below): a target on the boundary between two
// elements lands at offset 0 of the later one, a child of length 0 is passed
// unless it is the last, and a target at or past the end lands in the last
// leaf with found false and the offset counted from that leaf's start.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/btree/element.h"

namespace quib {

struct ChildChoice {
  std::size_t index = 0;
  bool found = false;
};

struct ElementChoice {
  std::uint64_t offset = 0;
  bool found = false;
};

template <class F, class K>
concept BTreeFinder = requires(F& f, std::span<const Child<K>> children, const typename K::Elem& e) {
  { f.find_child(children) } -> std::same_as<ChildChoice>;
  { f.find_in_element(e) } -> std::same_as<ElementChoice>;
};

// The strict position step shared by every position finder: with `left` the
// remaining offset and `len(cache)` a child's length, takes the first child
// whose length is greater than what is left (subtracting the lengths passed);
// when none is, the last child with found false and `left` counted from that
// child's start. Lengths are compared as unsigned 64-bit numbers; a signed
// length is widened with its sign first.
// Requires: children is not empty.
template <class K, class Len>
ChildChoice find_child_by_len(std::span<const Child<K>> children, std::uint64_t& left, Len&& len) {
  QUIB_ASSERT_MSG(!children.empty(), "internal error: a query reached an internal node without children");
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::uint64_t l = static_cast<std::uint64_t>(static_cast<std::int64_t>(len(children[i].cache)));
    if (left < l) return ChildChoice{i, true};
    if (i + 1 == children.size()) return ChildChoice{i, false};
    left -= l;
  }
  return ChildChoice{children.size() - 1, false};
}

// The length a LengthFinder measures by default: K::cache_len(cache) when the
// kind defines it, else the cache itself (a plain-number cache).
template <class K>
struct DefaultLength {
  auto operator()(const typename K::Cache& cache) const {
    if constexpr (requires { K::cache_len(cache); }) {
      return K::cache_len(cache);
    } else {
      return cache;
    }
  }
};

// The generic finder by one length measure: the target is an offset; the
// cursor found is the element holding it and the offset inside that element
// (found when it is below the element's rle_len). Also records where the leaf
// sits: `leaf_parent`, the internal node holding the leaf (none when that is
// the root), and `position`, the leaf's position in it.
template <class K, class Len = DefaultLength<K>>
struct LengthFinder {
  explicit LengthFinder(std::uint64_t target, Len len = Len{}) : left(target), len_(len) {}

  ChildChoice find_child(std::span<const Child<K>> children) {
    ChildChoice choice = find_child_by_len<K>(children, left, len_);
    if (children[choice.index].index.is_internal()) {
      leaf_parent = children[choice.index].index.index;
    } else {
      position = static_cast<std::uint8_t>(choice.index);
    }
    return choice;
  }

  ElementChoice find_in_element(const typename K::Elem& elem) {
    return ElementChoice{left, left < ElemOps<K>::rle_len(elem)};
  }

  // The offset still to go: after a query, the offset inside the element.
  std::uint64_t left;
  std::optional<Index> leaf_parent;
  std::uint8_t position = 0;

 private:
  [[no_unique_address]] Len len_;
};

}  // namespace quib
